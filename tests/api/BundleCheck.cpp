// Reads "code<TAB>text" lines (the generator's --dump of the bundle's source) and checks each text
// against the compiled MessageBundle, so that the generator's reading of the source cannot drift
// from what the agent answers.
#include "app/errors/MessageBundle.h"

#include <iostream>
#include <string>

int main() {
    const DigitalSignature::Gui::MessageBundle bundle;
    std::string line;
    int entries = 0;
    int mismatches = 0;
    while (std::getline(std::cin, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string code = line.substr(0, tab);
        const std::string text = line.substr(tab + 1);
        ++entries;
        if (bundle.getMessage(code) != text) {
            ++mismatches;
            std::cout << "not ok - " << code << ": the generator read \"" << text
                      << "\", the bundle answers \"" << bundle.getMessage(code) << "\"\n";
        }
    }
    if (entries == 0) {
        std::cout << "not ok - no entries read\n";
        return 1;
    }
    if (mismatches == 0)
        std::cout << "ok - the compiled bundle answers all " << entries << " texts the generator read\n";
    return mismatches == 0 ? 0 : 1;
}

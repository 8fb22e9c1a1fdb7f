// Reads "code<TAB>status<TAB>text" lines (the generator's --dump of the registry's source) and checks
// each status against the compiled registry and each text against the compiled MessageBundle, so that
// the generator's reading of the source cannot drift from what the agent answers.
#include "app/errors/ErrorCodes.h"
#include "app/errors/MessageBundle.h"

#include <iostream>
#include <string>

int main() {
    using namespace DigitalSignature::Gui;
    const MessageBundle bundle;
    std::string line;
    int entries = 0;
    int mismatches = 0;
    while (std::getline(std::cin, line)) {
        const auto first = line.find('\t');
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos) continue;
        const std::string code = line.substr(0, first);
        const std::string status = line.substr(first + 1, second - first - 1);
        const std::string text = line.substr(second + 1);
        ++entries;
        const ErrorCode* row = findErrorCode(code);
        const std::string compiledStatus = row == nullptr ? "(no row)" : std::to_string(row->status);
        if (compiledStatus != status) {
            ++mismatches;
            std::cout << "not ok - " << code << ": the generator read status " << status
                      << ", the registry answers " << compiledStatus << "\n";
        }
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
    if (entries != static_cast<int>(errorCodes().size())) {
        std::cout << "not ok - the generator read " << entries << " rows, the registry has "
                  << errorCodes().size() << "\n";
        return 1;
    }
    if (mismatches == 0)
        std::cout << "ok - the compiled registry answers all " << entries
                  << " statuses and texts the generator read\n";
    return mismatches == 0 ? 0 : 1;
}

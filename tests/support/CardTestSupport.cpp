#include "CardTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace DigitalSignature::Gui::Testing {

FakeModule::FakeModule(const std::string& text) {
    script(text);
    setenv("FAKEP11_SCRIPT", folder.file("script").c_str(), 1);
    setenv("FAKEP11_LOG", folder.file("calls.log").c_str(), 1);
}

FakeModule::~FakeModule() {
    unsetenv("FAKEP11_SCRIPT");
    unsetenv("FAKEP11_LOG");
}

void FakeModule::script(const std::string& text) {
    writeFile(folder.file("script"), text);
}

std::vector<std::string> FakeModule::lines() const {
    std::ifstream in(folder.file("calls.log"));
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::vector<std::string> FakeModule::calls() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        if (line.rfind("C_", 0) == 0) result.push_back(line.substr(0, line.find(' ')));
    }
    return result;
}

std::vector<std::string> FakeModule::linesOf(const std::string& function) const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        if (line.rfind(function + " ", 0) == 0) result.push_back(line);
    }
    return result;
}

void FakeModule::clearLog() const {
    std::remove(folder.file("calls.log").c_str());
}

std::string logField(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    }
    return "";
}

void installCopy(const std::string& source, const std::string& target) {
    const std::string partial = target + ".partial";
    std::filesystem::copy_file(source, partial, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(partial, target);
}

}  // namespace DigitalSignature::Gui::Testing

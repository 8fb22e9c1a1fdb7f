#include "CardTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace DigitalSignature::Gui::Testing {

namespace {

// The module runs in a card host process, which keeps the environment it was started with. So the two
// variables name one place for the whole test process, a link that each FakeModule points at its own
// folder while it lives; without one it points at a folder with an empty script (the module's defaults).
class CurrentModuleFolder {
public:
    CurrentModuleFolder() {
        std::filesystem::create_directory(root.file("idle"));
        writeFile(root.file("idle/script"), "");
        point(root.file("idle"));
        setenv("FAKEP11_SCRIPT", (link() + "/script").c_str(), 1);
        setenv("FAKEP11_LOG", (link() + "/calls.log").c_str(), 1);
    }

    std::string target() const { return std::filesystem::read_symlink(link()).string(); }

    // Replaces the link in one step, so the module never finds it missing.
    void point(const std::string& folder) const {
        const std::string fresh = link() + ".new";
        std::filesystem::remove(fresh);
        std::filesystem::create_directory_symlink(folder, fresh);
        std::filesystem::rename(fresh, link());
    }

private:
    std::string link() const { return root.file("current"); }

    TestFolder root;
};

CurrentModuleFolder& currentModuleFolder() {
    static CurrentModuleFolder current;
    return current;
}

}  // namespace

FakeModule::FakeModule(const std::string& text) : previous(currentModuleFolder().target()) {
    script(text);
    currentModuleFolder().point(folder.path);
}

FakeModule::~FakeModule() {
    try {
        currentModuleFolder().point(previous);
    } catch (...) {
    }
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

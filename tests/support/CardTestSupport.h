#pragma once

// The fault module's side of the card tests: its script and call log, and module files put in place
// while a test runs.

#include "Files.h"

#include <string>
#include <vector>

namespace DigitalSignature::Gui::Testing {

// The fault module's script and log for one test (FAKEP11_SCRIPT, FAKEP11_LOG, which lead to the
// newest FakeModule alive). The module reads the script at every C_Initialize, so a test may rewrite it
// between card operations.
class FakeModule {
public:
    explicit FakeModule(const std::string& script = std::string());
    ~FakeModule();

    void script(const std::string& text);
    // Every line of the log, in order ("load", "C_Initialize args=null rv=0x0", ...).
    std::vector<std::string> lines() const;
    // The function names of the C_ calls, in order.
    std::vector<std::string> calls() const;
    // The lines of one function's calls.
    std::vector<std::string> linesOf(const std::string& function) const;
    void clearLog() const;
    // A file in the script's folder, for value=@name.
    std::string file(const std::string& name) const { return folder.file(name); }

private:
    TestFolder folder;
    std::string previous;  // the folder in use before this one
};

// The word "key=value" of a log line, or empty.
std::string logField(const std::string& line, const std::string& key);

// Puts a copy of `source` at `target` by renaming a finished copy over it, so a module that is still
// mapped keeps its old file.
void installCopy(const std::string& source, const std::string& target);

}  // namespace DigitalSignature::Gui::Testing

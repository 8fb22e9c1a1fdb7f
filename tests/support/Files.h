#pragma once

// Files, folders and the environment of the tests: whole-file reading and writing, a folder of its own
// for one test, an environment variable set for a while, and the output of a shell command.

#include <Poco/TemporaryFile.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui::Testing {

// Failures raise the file exceptions of the POCO library (Poco::FileNotFoundException, ...).
std::string readFile(const std::string& path);
// Created or truncated; `executable` makes it runnable by everyone (for stand-in programs).
void writeFile(const std::string& path, const std::string& bytes, bool executable = false);

// The names in a folder (without "." and "..").
std::vector<std::string> entriesOf(const std::string& folder);

// A folder of its own for one test, removed with everything in it when the object goes. It lies in
// the build tree, not in TMPDIR: tests point TMPDIR at folders of their own and check that nothing is
// left there, and a stand-in program must be able to run from it.
class TestFolder {
    // Removes the folder when the object goes; only once, as a unique_ptr is never copied.
    std::unique_ptr<Poco::TemporaryFile> folder;

public:
    TestFolder();

    // The path of an entry in the folder; the entry itself is not created.
    std::string file(const std::string& name) const { return path + "/" + name; }

    const std::string path;
};

// An environment variable set for the lifetime of the object; afterwards it has its old value again,
// or is unset when it had none.
class ScopedVariable {
public:
    ScopedVariable(const std::string& name, const std::string& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name;
    std::optional<std::string> old;
};

// Points SOFTHSM2_CONF at this process's own copy of the SoftHSM token in `tokenFolder` (the folder
// with softhsm2.conf), made at the first call and removed at exit; gives the copy's configuration.
// SoftHSM rewrites its token file at every login, so tests that run side by side on one token would
// read each other's half-written files (CKR_TOKEN_NOT_RECOGNIZED).
const std::string& usePrivateToken(const std::string& tokenFolder);

// Output and exit status of a shell command line.
std::string commandOutput(const std::string& command, int* status = nullptr);

// The lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);

}  // namespace DigitalSignature::Gui::Testing

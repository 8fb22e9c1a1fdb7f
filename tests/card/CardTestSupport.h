#pragma once

// Shared pieces of the card tests: private temporary folders, the fault module's script and call
// log, files and hex, and certificates made to order.

#include "platform/TempFolder.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui::Testing {

// The fault module's script and log for one test (FAKEP11_SCRIPT, FAKEP11_LOG). The module reads
// the script at every C_Initialize, so a test may rewrite it between card operations.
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
    std::string file(const std::string& name) const { return folder.filePath(name); }

private:
    TemporaryFolder folder;
};

// The word "key=value" of a log line, or empty.
std::string logField(const std::string& line, const std::string& key);

// Puts a copy of `source` at `target` by renaming a finished copy over it, so a module that is still
// mapped keeps its old file.
void installCopy(const std::string& source, const std::string& target);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string toHex(const std::string& bytes);
std::string sha256(const std::string& data);
std::string sha384(const std::string& data);
// Output and exit status of a shell command line.
std::string commandOutput(const std::string& command, int* status = nullptr);

// The error code an operation fails with (what() of its exception), or "" when it succeeds.
std::string errorOf(const std::function<void()>& operation);

// A self-signed certificate made with OpenSSL, to exercise one field at a time.
struct CertificateFields {
    std::optional<std::string> commonName = std::string("Test Person");  // raw UTF8String bytes
    std::optional<std::string> serialNumber;
    std::string notBefore = "240301091500Z";  // 13 characters: UTCTime, 15: GeneralizedTime
    std::string notAfter = "20501231235959Z";
    std::optional<std::string> keyUsage;        // as in an OpenSSL config, e.g. "critical,digitalSignature"
    std::optional<std::string> rawKeyUsageDer;  // extension content taken as is (malformed on purpose)
};
std::string makeCertificateDer(const CertificateFields& fields);

}  // namespace DigitalSignature::Gui::Testing

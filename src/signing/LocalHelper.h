#pragma once

#include <memory>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

class ChildProcesses;

// What a helper run leaves in its two output files.
struct HelperOutput {
    std::string result;  // "-o"
    std::string data;    // "-m"; empty when the helper wrote none
};

// The agent's side of the Java signing helper, hsm-service.jar. Runs are made only while the caller
// holds the Client's lock.
class LocalHelper {
public:
    // The helper processes are started as `children`, so that an agent that stops can end them.
    explicit LocalHelper(std::shared_ptr<ChildProcesses> children = nullptr);
    virtual ~LocalHelper();
    LocalHelper(const LocalHelper&) = delete;
    LocalHelper& operator=(const LocalHelper&) = delete;

    HelperOutput sign(const std::string& certificate, const std::string& signatureType,
                      const std::string& document, const std::string& tag);
    HelperOutput signCounter(const std::string& certificate, const std::string& document);
    // One signer certificate (Base64 DER) per line of the result file.
    std::vector<std::string> validate(const std::string& document);

    HelperOutput runHelper(const std::string& command, const std::string& certificate,
                           const std::string& signatureType, const std::string& document,
                           const std::string& tag);

    // Checks the installed runtime, every time anew; returns whether its virtual machine is 64-bit.
    bool checkJavaVersion(int requiredMajor, int requiredMinor);

private:
    std::shared_ptr<ChildProcesses> children;
};

// <folder of the executable>/resource/<name>
std::string resourcePath(const std::string& name);

// Splits at line feeds; a carriage return stays in its line, a final line feed adds no empty line.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace DigitalSignature::Gui

#pragma once

#include "signing/ValidationReport.h"

#include <cstdint>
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
    // One finding per signature of the document, in document order (see parseValidationReport).
    std::vector<SignatureFinding> validate(const std::string& document);

    HelperOutput runHelper(const std::string& command, const std::string& certificate,
                           const std::string& signatureType, const std::string& document,
                           const std::string& tag);

    // Checks the installed runtime; returns whether its virtual machine is 64-bit. The result of a
    // passed check is reused while the `java` on the search path is the same file (resolved path,
    // size and modification time); a changed, removed or new one is checked again.
    bool checkJavaVersion(int requiredMajor, int requiredMinor);

    // What a passed check found out about the runtime.
    struct JavaRuntime {
        unsigned major = 0;
        unsigned minor = 0;
        bool is64Bit = false;
    };

    // The options before "-jar" for this helper command and document size: the heap limit, the
    // class-data-sharing archive beside the jar when the runtime can be told to ignore it silently (PDF
    // signing's own when there is one, and only for the jar in its own place), and the JIT and GC
    // choices.
    static std::vector<std::string> virtualMachineOptions(const JavaRuntime& runtime, size_t documentSize,
                                                          const std::string& command,
                                                          const std::string& signatureType,
                                                          bool jarInPlace = true);

    // PDF signing below this document size runs with G1: the archives hold the runtime's module graph,
    // which only G1 maps instead of building it at start (a fifth of a small PDF's run), and a PDF
    // signing builds no tree for G1's barriers to slow down. XML and larger documents keep the serial
    // collector: with G1 1 MB of XML signs 6 % slower, and 20 MB of XML peaks at 413 MiB against 288.
    static constexpr size_t smallPdf = 4u << 20;

    // From this document size on the optimizing compiler pays for itself (measured: the client
    // compiler alone is still ahead at 16 MiB, 1.5 times slower at 50 MiB).
    static constexpr size_t largeDocument = 24u << 20;

    // The check itself, with what it found out.
    JavaRuntime checkJava(int requiredMajor, int requiredMinor);

private:
    // Identity of the `java` a check ran against.
    struct JavaFile {
        std::string path;
        std::int64_t size = -1;
        std::int64_t modified = 0;  // nanoseconds
        bool operator==(const JavaFile& other) const {
            return path == other.path && size == other.size && modified == other.modified;
        }
    };

    // The `java` the search path finds; an empty path when there is none.
    static JavaFile identifyJava();

    bool haveChecked = false;
    int checkedMajor = 0;
    int checkedMinor = 0;
    JavaFile checkedFile;
    JavaRuntime checkedRuntime;
    std::shared_ptr<ChildProcesses> children;
};

// <folder of the executable>/resource/<name>
std::string resourcePath(const std::string& name);

// Splits at line feeds; a carriage return stays in its line, a final line feed adds no empty line.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace DigitalSignature::Gui

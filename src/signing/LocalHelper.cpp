#include "signing/LocalHelper.h"

#include "platform/OwnPath.h"
#include "platform/Process.h"
#include "platform/TempFolder.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/NumberParser.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

namespace DigitalSignature::Gui {

namespace {

bool isVirtualMachine64Bit(const std::string& banner) {
    for (const auto& line : splitLines(banner)) {
        if (line.find("64-Bit") != std::string::npos && line.find("VM") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

LocalHelper::LocalHelper(std::shared_ptr<ChildProcesses> children) : children(std::move(children)) {}

LocalHelper::~LocalHelper() = default;

HelperOutput LocalHelper::sign(const std::string& certificate, const std::string& signatureType,
                               const std::string& document, const std::string& tag) {
    return runHelper("sign", certificate, signatureType, document, tag);
}

HelperOutput LocalHelper::signCounter(const std::string& certificate, const std::string& document) {
    return runHelper("sign-counter", certificate, "", document, "");
}

std::vector<SignatureFinding> LocalHelper::validate(const std::string& document) {
    return parseValidationReport(runHelper("validate", "", "", document, "").result);
}

bool LocalHelper::checkJavaVersion(int requiredMajor, int requiredMinor) {
    return checkJava(requiredMajor, requiredMinor).is64Bit;
}

LocalHelper::JavaFile LocalHelper::identifyJava() {
    JavaFile file;
    const std::string found = findProgram("java");
    if (found.empty()) return file;
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(found, error);
    if (error) return file;
    const auto size = std::filesystem::file_size(resolved, error);
    if (error) return file;
    const auto modified = std::filesystem::last_write_time(resolved, error);
    if (error) return file;
    file.path = resolved.string();
    file.size = static_cast<std::int64_t>(size);
    file.modified = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count());
    return file;
}

LocalHelper::JavaRuntime LocalHelper::checkJava(int requiredMajor, int requiredMinor) {
    // A `java -version` costs a tenth of a second, a quarter of a small document's whole run.
    const JavaFile java = identifyJava();
    if (haveChecked && !java.path.empty() && java == checkedFile && requiredMajor == checkedMajor &&
        requiredMinor == checkedMinor) {
        return checkedRuntime;
    }
    haveChecked = false;

    const ProcessOutput output = runProgram("java", {"-version"}, false, children.get());
    if (output.exitStatus != 0) throw Poco::Exception("JAVA_VERSION_RETURNED_ERROR");

    // Oracle's banner says `java version "1.8.0_281"`, OpenJDK's `openjdk version "17.0.15" 2025-04-15`;
    // some releases name only the major version (`"17"`), which counts as minor 0.
    static const Poco::RegularExpression versionPattern(
        "^(?:java|openjdk) version \"(\\d+)(?:\\.(\\d+))?[^\"]*\"", Poco::RegularExpression::RE_MULTILINE);
    std::vector<std::string> groups;
    if (versionPattern.split(output.standardError, groups) < 2)
        throw Poco::Exception("JAVA_VERSION_PARSING_ERROR");
    JavaRuntime runtime;
    if (!Poco::NumberParser::tryParseUnsigned(groups[1], runtime.major) ||
        (groups.size() > 2 && !groups[2].empty() &&
         !Poco::NumberParser::tryParseUnsigned(groups[2], runtime.minor))) {
        throw Poco::Exception("JAVA_VERSION_PARSING_ERROR");
    }
    const auto wantedMajor = static_cast<unsigned>(requiredMajor);
    const auto wantedMinor = static_cast<unsigned>(requiredMinor);
    if (runtime.major < wantedMajor || (runtime.major == wantedMajor && runtime.minor < wantedMinor)) {
        throw Poco::Exception("JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS");
    }
    runtime.is64Bit = isVirtualMachine64Bit(output.standardError);

    // Only a check made against a file we could identify, unchanged while it ran, is kept.
    if (!java.path.empty() && identifyJava() == java) {
        haveChecked = true;
        checkedMajor = requiredMajor;
        checkedMinor = requiredMinor;
        checkedFile = java;
        checkedRuntime = runtime;
    }
    return runtime;
}

std::vector<std::string> LocalHelper::virtualMachineOptions(const JavaRuntime& runtime, size_t documentSize,
                                                            const std::string& command,
                                                            const std::string& signatureType,
                                                            bool jarInPlace) {
    std::vector<std::string> options;
    if (runtime.is64Bit) options.emplace_back("-Xmx8g");
    // No shared statistics file: nothing watches a run this short, and making the file costs its start.
    options.emplace_back("-XX:-UsePerfData");
    // The archive holds the helper's classes already loaded and verified; it serves only the JDK build
    // that made it and this jar. Any other runtime from 9 on skips it, and -Xlog:disable keeps the
    // warning it would print off the helper's output. Runtimes before 9 know neither option. PDF
    // signing loads a quarter of the classes: its own archive is that much less to relocate at start.
    const bool pdfSigning = command == "sign" && Poco::icompare(signatureType, "pdf") == 0;
    std::string archive = resourcePath("hsm-service.jsa");
    const std::string pdfArchive = resourcePath("hsm-service-pdf.jsa");
    if (pdfSigning && Poco::File(pdfArchive).exists()) archive = pdfArchive;
    if (jarInPlace && runtime.major >= 9 && Poco::File(archive).exists()) {
        options.push_back("-XX:SharedArchiveFile=" + pathForAnsiProgram(archive));
        options.emplace_back("-Xshare:auto");
        options.emplace_back("-Xlog:disable");
    }
    // A short run has no time to repay the optimizing compiler's work; a large document does.
    if (documentSize < largeDocument) options.emplace_back("-XX:TieredStopAtLevel=1");
    if (pdfSigning && documentSize < smallPdf) {
        options.emplace_back("-XX:+UseG1GC");
        return options;
    }
    // One thread, smaller heap, no concurrent collector threads on a two-core desktop.
    options.emplace_back("-XX:+UseSerialGC");
    // The document's tree outlives every collection of the young generation, so a larger one only adds
    // its own size to the peak (a third of the heap by default: 140 MiB more at 50 MB of XML).
    options.emplace_back("-Xmn64m");
    return options;
}

HelperOutput LocalHelper::runHelper(const std::string& command, const std::string& certificate,
                                    const std::string& signatureType, const std::string& document,
                                    const std::string& tag) {
    const JavaRuntime runtime = checkJava(1, 8);
    const bool is64Bit = runtime.is64Bit;

    // Removed with its files on every path, also when the helper left more behind.
    TemporaryFolder folder;
    const std::string documentFile = folder.filePath("document");
    const std::string certificateFile = folder.filePath("certificate");
    const std::string tagFile = folder.filePath("tag");
    const std::string resultFile = folder.filePath("result");
    const std::string dataFile = folder.filePath("data");

    // Java reads its command line in the ANSI code page: the names it gets must survive it (a user
    // or install folder with Turkish letters on a Windows set to another language). Where not even a
    // short name does (a volume that keeps none), java runs in the run's folder and gets the files'
    // bare names, which the system resolves in Unicode.
    const std::string folderForJava = pathForAnsiProgram(folder.path());
    const bool runInFolder = !carriedByAnsiCodePage(folderForJava);
    const auto forJava = [&](const std::string& file) {
        return runInFolder ? file.substr(folder.path().size() + 1)
                           : folderForJava + file.substr(folder.path().size());
    };
    std::string jar = pathForAnsiProgram(resourcePath("hsm-service.jar"));
    const bool jarInPlace = carriedByAnsiCodePage(jar);
    if (!jarInPlace) {
        // Copied into the run's folder (it goes with it); without the archive, which records the jar's path.
        const std::string copy = folder.filePath("hsm-service.jar");
        Poco::File(resourcePath("hsm-service.jar")).copyTo(copy);
        jar = forJava(copy);
    }

    std::vector<std::string> arguments =
        virtualMachineOptions(runtime, document.size(), command, signatureType, jarInPlace);
    arguments.emplace_back("-jar");
    arguments.push_back(jar);
    if (!signatureType.empty()) {
        arguments.emplace_back("-s");
        arguments.push_back(signatureType);
    }
    arguments.emplace_back("-c");
    arguments.push_back(command);
    if (!document.empty()) {
        writeFileBytes(documentFile, document);
        arguments.emplace_back("-i");
        arguments.push_back(forJava(documentFile));
    }
    if (!certificate.empty()) {
        writeFileBytes(certificateFile, certificate);
        arguments.emplace_back("-r");
        arguments.push_back(forJava(certificateFile));
    }
    if (!tag.empty()) {
        writeFileBytes(tagFile, tag);
        arguments.emplace_back("-t");
        arguments.push_back(forJava(tagFile));
    }
    arguments.emplace_back("-o");
    arguments.push_back(forJava(resultFile));
    arguments.emplace_back("-m");
    arguments.push_back(forJava(dataFile));

    // Standard output carries nothing we use; documents travel only through the files.
    const ProcessOutput output =
        runProgram("java", arguments, false, children.get(), runInFolder ? folder.path() : std::string());
    if (output.exitStatus == 3) {
        throw Poco::Exception(is64Bit ? "JAVA_OUT_OF_MEMORY_64BIT" : "JAVA_OUT_OF_MEMORY_32BIT");
    }
    if (output.exitStatus != 0) throw Poco::Exception(output.standardError);

    HelperOutput result;
    result.result = readFileBytes(resultFile);
    if (isRegularFile(dataFile)) result.data = readFileBytes(dataFile);
    return result;
}

std::string resourcePath(const std::string& name) {
    return ownExecutableFolder() + "/resource/" + name;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace DigitalSignature::Gui

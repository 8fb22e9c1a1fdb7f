// The Windows platform layer and the card layer, run under Windows (wine in CI): module loading with
// the system's error numbers, the PKCS#11 calls through the fault module built as a DLL, process
// start, temporary files, the own path and the viewer's failure; the card hosts (crashes, hangs, the
// agent's end, 32-bit modules, where dependencies come from, pipes only the user opens), the listening
// socket's option, the names java gets and the built-in public suffix list. Prints "windows: N passed,
// N failed, N skipped".

// The failure capture of the other tiers, header-only, so that this build needs no library of theirs.
#include "../support/Failures.h"
#include "card/Client.h"
#include "card/ModuleConnection.h"
#include "card/Pkcs11Library.h"
#include "card/ScopedResources.h"
#include "platform/ListeningSocket.h"
#include "platform/Module.h"
#include "platform/OpenFile.h"
#include "platform/OwnPath.h"
#include "platform/Process.h"
#include "platform/TempFolder.h"
#include "signing/LocalHelper.h"
#include "ui/viewer/CertificateViewer.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/UnicodeConverter.h>

#include <winsock2.h>

#include <windows.h>

#include <libpsl.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace DigitalSignature::Gui;
using Testing::errorOf;

namespace {

// --- a small harness: every case is a function that throws on its first failed expectation -------

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A case that cannot run here (what it needs is missing from this Windows): reported, neither passed
// nor failed.
struct Skipped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <typename A, typename B>
void expectEqual(const A& actual, const B& expected, const std::string& what) {
    if (!(actual == expected)) {
        std::ostringstream text;
        text << what << ": got [" << actual << "], expected [" << expected << "]";
        throw Failure(text.str());
    }
}

void expectTrue(bool condition, const std::string& what) {
    if (!condition) throw Failure(what);
}

// --- files and folders -----------------------------------------------------------------------------

std::string readFile(const std::string& path) {
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    std::string bytes;
    Poco::StreamCopier::copyToString(in, bytes);
    return bytes;
}

void writeFile(const std::string& path, const std::string& bytes) {
    Poco::FileOutputStream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool isDirectory(const std::string& path) {
    Poco::File file(path);
    return file.exists() && file.isDirectory();
}

std::string testFolder() {
    static const std::string folder = [] {
        std::string path = temporaryDirectory();
        if (path.back() != '\\') path += '\\';
        path += "varno-windows-tests-" + std::to_string(GetCurrentProcessId());
        Poco::File(path).createDirectories();
        return path;
    }();
    return folder;
}

std::string inTestFolder(const std::string& name) {
    return testFolder() + "\\" + name;
}

// The folder of this program, where the build puts the fault modules and the child program.
std::string programFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::string path;
    Poco::UnicodeConverter::toUTF8(std::wstring(buffer, length), path);
    return path.substr(0, path.find_last_of('\\'));
}

// Vendor modules are looked up by bare name; the test folder is on PATH.
void installModule(const std::string& builtModule, const std::string& fileName) {
    Poco::File(programFolder() + "\\" + builtModule).copyTo(inTestFolder(fileName));
}

void setEnvironment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

// Waits up to `seconds` for the condition, checking every 50 ms.
template <typename Condition>
bool waitFor(Condition condition, int seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Sleep(50);
    }
    return true;
}

std::string contentOf(const std::string& path) {
    return Poco::File(path).exists() ? readFile(path) : std::string();
}

// PATH as the program started with: the system's folders (without java).
std::string& systemSearchPath() {
    static std::string path;
    return path;
}

// PATH for the duration of a case: the given folders, then what it was (or the system's folders alone).
class SearchPath {
public:
    explicit SearchPath(const std::vector<std::string>& first, bool systemOnly = false)
        : original(variable()) {
        std::string value;
        for (const auto& folder : first) value += folder + ";";
        setEnvironment("PATH", value + (systemOnly ? systemSearchPath() : original));
    }
    ~SearchPath() { setEnvironment("PATH", original); }
    SearchPath(const SearchPath&) = delete;
    SearchPath& operator=(const SearchPath&) = delete;

private:
    static std::string variable() {
        const char* value = std::getenv("PATH");
        return value != nullptr ? value : "";
    }
    std::string original;
};

// The current folder for the duration of a case.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::string& folder) {
        wchar_t buffer[MAX_PATH];
        original.assign(buffer, GetCurrentDirectoryW(MAX_PATH, buffer));
        std::wstring wideFolder;
        Poco::UnicodeConverter::toUTF16(folder, wideFolder);
        SetCurrentDirectoryW(wideFolder.c_str());
    }
    ~CurrentFolder() { SetCurrentDirectoryW(original.c_str()); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::wstring original;
};

// The stand-in java.exe's folder, and how its runs behave (see StandInJava.cpp).
std::string standInJavaFolder() {
    return programFolder() + "\\stand-in-java";
}

struct StandInJava {
    explicit StandInJava(const std::string& mode) : path({standInJavaFolder()}) {
        static int count = 0;
        record = inTestFolder("java-record-" + std::to_string(++count));
        Poco::File(record).createDirectories();
        setEnvironment("VARNO_STAND_IN_JAVA", mode);
        setEnvironment("VARNO_STAND_IN_RECORD", record);
        // The helper's jar, where the agent looks for it: beside its own program.
        Poco::File(programFolder() + "\\resource").createDirectories();
        writeFile(programFolder() + "\\resource\\hsm-service.jar", "PK");
    }
    std::string recorded(const std::string& name) const { return contentOf(record + "\\" + name); }

    SearchPath path;
    std::string record;
};

bool processEnds(DWORD pid, int seconds) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (process == nullptr) return true;
    const bool ended = WaitForSingleObject(process, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0;
    // A case that fails must not leave it running.
    if (!ended) TerminateProcess(process, 1);
    CloseHandle(process);
    return ended;
}

// --- the fault module's script and call log ---------------------------------------------------------

class FaultModule {
public:
    explicit FaultModule(const std::string& script) {
        static int count = 0;
        const std::string name = "fault-" + std::to_string(++count);
        scriptPath = inTestFolder(name + ".script");
        logPath = inTestFolder(name + ".log");
        writeFile(scriptPath, script);
        writeFile(logPath, "");
        setEnvironment("FAKEP11_SCRIPT", scriptPath);
        setEnvironment("FAKEP11_LOG", logPath);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(readFile(logPath));
        for (std::string line; std::getline(in, line);) {
            // The module writes its log in text mode: CR LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            result.push_back(line);
        }
        return result;
    }

    // The log lines of one function's calls.
    std::vector<std::string> linesOf(const std::string& function) const {
        std::vector<std::string> result;
        for (const auto& line : lines()) {
            if (line.compare(0, function.size() + 1, function + " ") == 0) result.push_back(line);
        }
        return result;
    }

    // How many lines are exactly this text.
    int count(const std::string& text) const {
        int found = 0;
        for (const auto& line : lines()) found += line == text ? 1 : 0;
        return found;
    }

    bool logged(const std::string& text) const {
        for (const auto& line : lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::string scriptPath;
    std::string logPath;
};

const char rsaCardScript[] =
    "object certificate id=01 value=30820102\n"
    "object certificate id=0a0b value=3082aabbcc\n"
    "object private-key id=01 keytype=rsa\n"
    "pin 1234\n";

// Signs on the card the way the signing flows do: lock, module, session, login, key, signature.
std::string signOnCard(Client& client, const std::string& hsmType, const std::string& pin, bool ec = false) {
    Client::Lock lock(client);
    Pkcs11Library& library = lock.getLibrary(hsmType);
    ScopedHsm hsm(library);
    ScopedSession session(library, 0);
    ScopedLogin login(library, session.handle(), pin);
    const FoundKey key = library.findKey(session.handle(), CKO_PRIVATE_KEY, std::string("\x01", 1));
    return ec ? library.signEcdsa(session.handle(), key.handle, "data")
              : library.signRsa(session.handle(), key.handle, "data");
}

// --- cases ----------------------------------------------------------------------------------------

void pkcs11UsesTheWindowsLayout() {
    // What vendor DLLs expect: a 32-bit CK_ULONG and structures packed to one byte.
    expectEqual(sizeof(CK_ULONG), 4u, "sizeof CK_ULONG");
    expectEqual(sizeof(CK_ATTRIBUTE), 16u, "sizeof CK_ATTRIBUTE");
    expectEqual(offsetof(CK_ATTRIBUTE, pValue), 4u, "offset of CK_ATTRIBUTE.pValue");
    expectEqual(offsetof(CK_ATTRIBUTE, ulValueLen), 12u, "offset of CK_ATTRIBUTE.ulValueLen");
    expectEqual(sizeof(CK_MECHANISM), 16u, "sizeof CK_MECHANISM");
}

void moduleLoadingFailuresCarryWindowsNumbers() {
    FaultModule module(rsaCardScript);
    writeFile(inTestFolder("aetpkss1.dll"), "this is a text file, not a PKCS#11 module\r\n");
    writeFile(inTestFolder("eTPKCS11.dll"), "MZ");
    const struct {
        const char* hsmType;
        const char* error;
    } cases[] = {
        {"gemsafe", "WIN32_ERROR_126"},  // no such module anywhere on the search path
        {"starcos", "WIN32_ERROR_193"},  // a text file
        {"aladdin", "WIN32_ERROR_193"},  // a truncated executable header
        {"siemens", "UNKNOWN_HSM_TYPE"},
    };
    Client client;
    for (const auto& c : cases) {
        expectEqual(errorOf([&] { client.listCertificates(c.hsmType); }), c.error, c.hsmType);
    }
    // A module installed while the agent runs is picked up by the next request.
    installModule("fakep11.dll", "gclib.dll");
    expectEqual(client.listCertificates("gemsafe").size(), 2u, "certificates once gclib.dll is there");
}

void moduleNameWithTurkishLettersLoads() {
    installModule("fakep11.dll", "kart-çğıöşüİ.dll");
    ModuleHandle module("kart-çğıöşüİ.dll");
    expectTrue(module.symbol("C_Initialize") != nullptr, "C_Initialize of kart-çğıöşüİ.dll");
    expectEqual(errorOf([&] { module.symbol("C_GetFunctionList"); }), "WIN32_ERROR_127", "missing export");
    expectEqual(errorOf([] { ModuleHandle("kart-çğıöşü-yok.dll"); }), "WIN32_ERROR_126", "missing module");
}

void missingExportFailsOnlyTheCallThatNeedsIt() {
    FaultModule module(rsaCardScript);
    installModule("fakep11_nosign.dll", "siecap11.dll");
    Client client;
    expectEqual(client.listCertificates("seimens").size(), 2u, "listing without C_SignInit");
    expectEqual(errorOf([&] { signOnCard(client, "seimens", "1234"); }), "WIN32_ERROR_127", "signing");
    // Looked up again, not remembered as missing.
    expectEqual(errorOf([&] { signOnCard(client, "seimens", "1234"); }), "WIN32_ERROR_127", "again");
}

void listsCertificatesThroughTheModule() {
    FaultModule module(rsaCardScript);
    installModule("fakep11.dll", "akisp11.dll");
    Client client;
    for (const char* hsmType : {"", "akis"}) {
        const auto entries = client.listCertificates(hsmType);
        expectEqual(entries.size(), 2u, "certificates");
        expectEqual(entries[0].keyId, "AQ==", "first keyId");
        expectEqual(entries[0].value, "MIIBAg==", "first value");
        expectEqual(entries[1].keyId, "Cgs=", "second keyId");
        expectEqual(entries[1].value, "MIKqu8w=", "second value");
    }
    // One load for both names; each listing initializes and finalizes.
    expectEqual(module.count("load"), 1, "loads");
    expectEqual(module.linesOf("C_Initialize").size(), 2u, "C_Initialize calls");
    expectEqual(module.linesOf("C_Finalize").size(), 2u, "C_Finalize calls");
    // The template went over as 32-bit lengths the module read back intact.
    expectTrue(module.logged("C_GetAttributeValue session="), "C_GetAttributeValue logged");
    expectTrue(module.logged(" 0x3:"), "CKA_LABEL entry");
    expectTrue(module.logged("C_GetSlotList present=1 list=null"), "slot count query");
}

void signsWithRsaAndEcKeys() {
    {
        FaultModule module(rsaCardScript);
        installModule("fakep11.dll", "bp201w32HSM.dll");
        Client client;
        expectEqual(signOnCard(client, "keyper", "1234").size(), 256u, "RSA signature length");
        expectTrue(module.logged("C_Login session="), "login");
        expectTrue(module.logged("user=1 pinlen=4 rv=0x0"), "PIN length");
        expectTrue(module.logged("C_DigestInit session="), "digest");
        expectTrue(module.logged("mechanism=0x250 parameter=null parameterlen=0"), "SHA-256");
        expectTrue(module.logged("C_Sign session=") && module.logged("datalen=51"), "DigestInfo signed");
        expectTrue(module.logged("C_Logout"), "logout");
    }
    {
        FaultModule module("object certificate id=01 value=01\nobject private-key id=01 keytype=ec\n");
        Client client;
        expectEqual(signOnCard(client, "keyper", "any", true).size(), 96u, "ECDSA signature length");
        expectTrue(module.logged("mechanism=0x260"), "SHA-384");
        expectTrue(module.logged("datalen=48"), "digest signed");
    }
}

void wrongPinIsReportedAndEverythingIsClosed() {
    FaultModule module(rsaCardScript);
    installModule("fakep11.dll", "bp201w32HSM.dll");
    Client client;
    expectEqual(errorOf([&] { signOnCard(client, "keyper", "0000"); }), "CKR_PIN_INCORRECT", "wrong PIN");
    expectTrue(module.linesOf("C_Logout").empty(), "no logout without a login");
    expectEqual(module.linesOf("C_CloseSession").size(), 1u, "session closed");
    expectEqual(module.linesOf("C_Finalize").size(), 1u, "module finalized");
    // The lock was released: the next request proceeds at once.
    expectEqual(signOnCard(client, "keyper", "1234").size(), 256u, "signing after a wrong PIN");
}

void argumentsArriveAsTheyWereGiven() {
    const std::vector<std::string> arguments = {
        "plain",
        "two words",
        "C:\\Program Files\\Varno İmza\\resource\\hsm-service.jar",
        "say \"hi\"",
        "\"quoted\"",
        "\"a b\"",
        "",
        "trailing backslash\\",
        "back\\\\slashes\\\" and quote",
        "tab\there",
        "çığ öşü",
    };
    std::vector<std::string> command = {"args"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessOutput output = runProgram("windows_child", command, true);
    std::string expected;
    for (const auto& argument : arguments) expected += "<" + argument + ">\n";
    expectEqual(output.exitStatus, 0, "exit status");
    expectEqual(output.standardOutput, expected, "arguments seen by the child");
}

void exitStatusesAndBothPipes() {
    for (const int status : {0, 3, 7, 255}) {
        const ProcessOutput output =
            runProgram("windows_child", {"exit", std::to_string(status), "mesaj"}, true);
        expectEqual(output.exitStatus, status, "exit status");
        expectEqual(output.standardOutput, "mesaj", "standard output");
        expectEqual(output.standardError, "mesaj", "standard error");
    }
    // Standard output discarded, standard error kept.
    const ProcessOutput quiet = runProgram("windows_child", {"exit", "1", "hata"}, false);
    expectEqual(quiet.standardOutput, "", "discarded standard output");
    expectEqual(quiet.standardError, "hata", "kept standard error");
}

void largeOutputOnBothPipesDoesNotBlock() {
    const std::size_t size = 4 * 1024 * 1024;
    for (const bool keep : {true, false}) {
        const ProcessOutput output = runProgram("windows_child", {"flood", std::to_string(size)}, keep);
        expectEqual(output.exitStatus, 0, "exit status");
        expectEqual(output.standardOutput.size(), keep ? size : 0u, "standard output bytes");
        expectEqual(output.standardError.size(), size, "standard error bytes");
    }
}

void missingProgramCannotBeLaunched() {
    expectEqual(errorOf([] { runProgram("java", {"-version"}, false); }), "Cannot launch process: java",
                "runProgram");
    expectEqual(findProgram("java"), "", "findProgram java");
    expectTrue(findProgram("windows_child") != "", "findProgram windows_child");
}

void temporaryFolderAndKeptCertificateFile() {
    std::string kept;
    std::string inside;
    {
        TemporaryFolder folder;
        TemporaryFolder other;
        expectTrue(folder.path() != other.path(), "two folders have different names");
        expectTrue(isDirectory(folder.path()), "folder exists");
        expectEqual(folder.path().compare(0, temporaryDirectory().size(), temporaryDirectory()), 0,
                    "folder is in the temporary directory");
        inside = folder.filePath("document");
        writeFile(inside, "içerik");
        expectEqual(readFile(inside), "içerik", "file in the folder");
        kept = folder.path();
    }
    expectTrue(!Poco::File(kept).exists(), "folder removed with its files");

    const std::string certificate = "-----BEGIN CERTIFICATE-----\r\nMIIB\r\n-----END CERTIFICATE-----\r\n";
    const std::string first = CertificateViewer::writeTemporaryFile(certificate);
    const std::string second = CertificateViewer::writeTemporaryFile(certificate);
    expectTrue(first != second, "each certificate gets its own file");
    expectEqual(Poco::Path(first).getExtension(), "cer", "extension");
    expectEqual(first.compare(0, temporaryDirectory().size(), temporaryDirectory()), 0,
                "file is in the temporary directory");
    expectEqual(readFile(first), certificate, "bytes written unchanged");
    expectEqual(readFile(CertificateViewer::writeTemporaryFile("")), "", "an empty certificate");
    Poco::File(first).remove();
    Poco::File(second).remove();
}

void ownPathIsThisProgramsFolder() {
    const std::string folder = ownExecutableFolder();
    expectEqual(folder, programFolder(), "folder");
    expectTrue(folder.back() != '\\' && folder.back() != '/', "no trailing separator");
    expectTrue(Poco::File(folder + "\\windows_tests.exe").exists(), "this program is in it");
}

void viewerThatCannotStartIsReported() {
    const std::string unknownType = inTestFolder("certificate.varno-unknown-type");
    writeFile(unknownType, "MIIB");
    const struct {
        const char* what;
        std::string path;
    } cases[] = {
        {"a file type with no program", unknownType},
        {"a file that is not there", inTestFolder("missing.cer")},
    };
    for (const auto& c : cases) {
        CertificateViewer viewer;
        expectEqual(errorOf([&] { viewer.showImpl(c.path); }), "VIEWER_NOT_STARTED", c.what);
    }
}

// The agent's side of the document path, with the stand-in java: the command line, the files both
// ways, and the exit statuses that fail a run.
void helperRunsFollowTheContract() {
    StandInJava java("sign");
    LocalHelper helper;
    const HelperOutput signedDocument = helper.sign("Y2VydA==", "xml", "<belge>içerik</belge>", "etiket");
    expectEqual(signedDocument.result, "<belge>31naimvzEfgF</belge>", "result file");
    expectEqual(signedDocument.data, "data:<belge>içerik</belge>", "data file");
    const std::string arguments = java.recorded("arguments");
    expectEqual(arguments.rfind("-Xmx8g\n", 0), 0u, "a 64-bit runtime gets the large heap");
    expectTrue(arguments.find("-jar\n" + resourcePath("hsm-service.jar") + "\n-s\nxml\n-c\nsign\n-i\n") !=
                   std::string::npos,
               "the helper's command line: " + arguments);
    expectEqual(helper.validate("<belge/>").size(), 0u, "validation of a document without signatures");

    const struct {
        const char* mode;
        const char* error;
    } failures[] = {
        {"exit 3", "JAVA_OUT_OF_MEMORY_64BIT"},
        {"exit 7", "stand-in java: exit 7"},
    };
    for (const auto& failure : failures) {
        setEnvironment("VARNO_STAND_IN_JAVA", failure.mode);
        expectEqual(errorOf([&] { helper.sign("", "xml", "<a/>", ""); }), failure.error, failure.mode);
    }
}

// The stop lands after the helper wrote its result file and before its data file: the run is given
// up, never taken for a success whose empty data the card would sign.
void abandonBetweenTheTwoFilesIsServiceStopping() {
    StandInJava java("result-only");
    auto children = std::make_shared<ChildProcesses>();
    LocalHelper helper(children);
    std::string failure = "not ended";
    std::thread run([&] { failure = errorOf([&] { helper.sign("Y2VydA==", "xml", "<a/>", ""); }); });
    const bool between = waitFor([&] { return Poco::File(java.record + "\\result-written").exists(); });
    children->abandon();
    run.join();
    expectTrue(between, "the helper wrote its result file");
    expectEqual(failure, "SERVICE_STOPPING", "the abandoned run");
    const auto pid = static_cast<DWORD>(std::strtoul(java.recorded("pid").c_str(), nullptr, 10));
    expectTrue(processEnds(pid, 5), "the helper ended");
    expectEqual(errorOf([&] { helper.sign("", "xml", "<a/>", ""); }), "SERVICE_STOPPING", "a later run");
}

// A java.exe or a module DLL left in the current folder, or a java.exe beside the program, is never
// what the agent runs or loads: they are looked up on PATH (modules also in this program's and the
// system folder) only.
void plantedProgramsAndModulesAreNotUsed() {
    const std::string planted = inTestFolder("planted");
    Poco::File(planted).createDirectories();
    const std::string builtJava = standInJavaFolder() + "\\java.exe";
    const struct {
        const char* what;
        std::string folder;
    } places[] = {
        {"the current folder", planted},
        {"this program's folder", programFolder()},
    };
    // Neither folder is on PATH here.
    const SearchPath path({}, true);
    for (const auto& place : places) {
        struct Planted {
            std::string path;
            ~Planted() { Poco::File(path).remove(); }
        } plantedJava{place.folder + "\\java.exe"};
        Poco::File(builtJava).copyTo(plantedJava.path);
        const CurrentFolder current(planted);
        expectEqual(findProgram("java"), "", std::string("findProgram with java.exe in ") + place.what);
        expectEqual(errorOf([] { runProgram("java", {"-version"}, false); }), "Cannot launch process: java",
                    std::string("runProgram with java.exe in ") + place.what);
    }

    Poco::File(programFolder() + "\\fakep11.dll").copyTo(planted + "\\planted-p11.dll");
    FaultModule module(rsaCardScript);
    Poco::File(programFolder() + "\\fakep11.dll").copyTo(planted + "\\akisp11.dll");
    const CurrentFolder current(planted);
    expectEqual(errorOf([] { ModuleHandle("planted-p11.dll"); }), "WIN32_ERROR_126",
                "a DLL in the current folder");
    if (Poco::File(inTestFolder("akisp11.dll")).exists()) Poco::File(inTestFolder("akisp11.dll")).remove();
    Client client;
    expectEqual(errorOf([&] { client.listCertificates("akis"); }), "WIN32_ERROR_126", "akisp11.dll planted");
    expectEqual(module.count("load"), 0, "the planted module was never loaded");
}

// True when a new socket can listen on the port of 127.0.0.1.
bool portIsFree(int port) {
    const SOCKET next = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    const bool bound =
        bind(next, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(next, 1) == 0;
    closesocket(next);
    return bound;
}

// The helper holds no copy of the agent's listening socket (the port is free once the agent closed
// its own), and however the agent ends (here killed as from Task Manager) the helper goes with it.
void helperHoldsNoSocketAndEndsWithTheAgent() {
    const std::string record = inTestFolder("agent");
    Poco::File(record).createDirectories();
    std::wstring wideRecord;
    Poco::UnicodeConverter::toUTF16(record, wideRecord);
    std::wstring command = L"windows_agent.exe \"" + wideRecord + L"\"";
    std::wstring program;
    Poco::UnicodeConverter::toUTF16(programFolder() + "\\windows_agent.exe", program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION agent{};
    expectTrue(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup, &agent) != 0,
               "the agent starts");
    CloseHandle(agent.hThread);
    const bool closed = waitFor([&] { return !contentOf(record + "\\closed").empty(); });
    const int port = std::atoi(contentOf(record + "\\port").c_str());
    const bool freeWhileTheHelperRuns = closed && portIsFree(port);
    const auto helper =
        static_cast<DWORD>(std::strtoul(contentOf(record + "\\child-pid").c_str(), nullptr, 10));
    TerminateProcess(agent.hProcess, 1);
    WaitForSingleObject(agent.hProcess, 10000);
    CloseHandle(agent.hProcess);
    const bool helperEnded = helper == 0 || processEnds(helper, 10);

    expectTrue(helper != 0, "the helper started");
    expectTrue(freeWhileTheHelperRuns, "port " + std::to_string(port) + " free while only the helper runs");
    expectTrue(helperEnded, "the helper ended with the agent");
    expectTrue(portIsFree(port), "the next start binds port " + std::to_string(port));
}

// Whether the 32-bit program starts: the card host, which ends at once when its input is empty.
bool thirtyTwoBitProgramsRun(const std::string& program) {
    std::wstring path;
    Poco::UnicodeConverter::toUTF16(program, path);
    std::wstring command = L"host";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE nothing =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nothing;
    PROCESS_INFORMATION started{};
    const bool created = CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &started) != 0;
    CloseHandle(nothing);
    if (!created) return false;
    if (WaitForSingleObject(started.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return true;
}

// Some vendors ship only 32-bit modules: the 32-bit card host lists and signs with them. The 64-bit
// program's own loader says plainly what they are, and so does a listing where no 32-bit host was
// installed.
void moduleOfTheOtherWordSizeWorksThroughThe32BitHost() {
    installModule("fakep11_32.dll", "kart-32.dll");
    expectEqual(errorOf([] { ModuleHandle("kart-32.dll"); }), "PKCS11_LIBRARY_IS_32_BIT", "ModuleHandle");
    FaultModule module(rsaCardScript);
    installModule("fakep11_32.dll", "eTPKCS11.dll");
    const std::string host = programFolder() + "\\" + cardHost32Program;
    {
        Poco::File(host).renameTo(host + ".away");
        struct Back {
            std::string path;
            ~Back() { Poco::File(path + ".away").renameTo(path); }
        } back{host};
        Client client;
        expectEqual(errorOf([&] { client.listCertificates("aladdin"); }), "PKCS11_LIBRARY_IS_32_BIT",
                    "listing without the 32-bit host");
    }
    // Every 64-bit Windows runs 32-bit programs; wine does only with its 32-bit part installed, which
    // needs a kernel that runs 32-bit programs. Where the host cannot start, the module is named.
    if (!thirtyTwoBitProgramsRun(host)) {
        Client client;
        expectEqual(errorOf([&] { client.listCertificates("aladdin"); }), "PKCS11_LIBRARY_IS_32_BIT",
                    "listing where 32-bit programs cannot start");
        throw Skipped(
            "this Windows cannot start 32-bit programs (wine without wine32): listing and signing "
            "through the 32-bit host not checked");
    }
    Client client;
    const auto entries = client.listCertificates("aladdin");
    expectEqual(entries.size(), 2u, "certificates through the 32-bit host");
    expectEqual(entries[1].keyId, "Cgs=", "second keyId");
    expectEqual(signOnCard(client, "aladdin", "1234").size(), 256u, "RSA signature through the 32-bit host");
    expectTrue(module.logged("C_Sign session=") && module.logged("datalen=51"), "DigestInfo signed");
}

// A folder named with "İ" (the install folder's) or "ş" (a user's temporary folder) under a code page
// without those letters (1252 under wine): java, which reads the ANSI command line, finds its jar and
// the documents only by the names pathForAnsiProgram gives.
void javaGetsNamesTheAnsiCodePageCarries() {
    const std::string folder = inTestFolder("Varno İmza ş");
    Poco::File(folder).createDirectories();
    const std::string jar = folder + "\\hsm-service.jar";
    const std::string document = folder + "\\document";
    writeFile(jar, "PK");
    writeFile(document, "<belge>içerik</belge>");
    const std::string forJava = pathForAnsiProgram(folder);
    const bool ascii = std::all_of(forJava.begin(), forJava.end(), [](char c) { return (c & 0x80) == 0; });
    expectTrue(ascii || GetACP() == CP_UTF8, "a name in the ANSI code page: " + forJava);
    expectEqual(pathForAnsiProgram(programFolder()), programFolder(), "a plain ASCII path stays as it is");

    StandInJava java("sign");
    const auto run = [&](const std::string& in) {
        return runProgram("java",
                          {"-jar", in + "\\hsm-service.jar", "-c", "sign", "-i", in + "\\document", "-o",
                           in + "\\result", "-m", in + "\\data"},
                          false);
    };
    if (GetACP() != CP_UTF8) {
        const ProcessOutput unchanged = run(folder);
        expectEqual(unchanged.exitStatus, 1,
                    "the name with Turkish letters as it is: " + unchanged.standardError);
    }
    const ProcessOutput mapped = run(forJava);
    expectEqual(mapped.exitStatus, 0, "the name for java: " + mapped.standardError);
    expectEqual(readFile(folder + "\\result"), "<belge>31naimvzEfgF</belge>", "result file");
    expectEqual(readFile(folder + "\\data"), "data:<belge>içerik</belge>", "data file");
}

// On a volume that keeps no short names, with the program in a folder named with "İ" and the
// temporary folder with "ş" (neither in code page 1252): java runs in the run's folder and gets bare
// names, the jar copied there and started without the class-data archive. Run by a copy of
// windows_agent placed in that folder, as the helper finds its jar beside its own program.
void javaRunsInTheRunFolderWhereNoShortNameServes() {
    const std::string install = inTestFolder("Varno İmza");
    const std::string temporary = inTestFolder("Geçici ş");
    Poco::File(install + "\\resource").createDirectories();
    Poco::File(temporary).createDirectories();
    Poco::File(programFolder() + "\\windows_agent.exe").copyTo(install + "\\windows_agent.exe");
    writeFile(install + "\\resource\\hsm-service.jar", "PK");
    writeFile(install + "\\resource\\hsm-service.jsa", "archive");
    StandInJava java("sign");
    // Set in UTF-16: the narrow calls take the ANSI code page, which lacks "ş".
    struct Temporary {
        std::wstring tmp = _wgetenv(L"TMP") != nullptr ? _wgetenv(L"TMP") : L"";
        std::wstring temp = _wgetenv(L"TEMP") != nullptr ? _wgetenv(L"TEMP") : L"";
        ~Temporary() {
            _wputenv_s(L"TMP", tmp.c_str());
            _wputenv_s(L"TEMP", temp.c_str());
        }
    } restore;
    std::wstring wideTemporary;
    Poco::UnicodeConverter::toUTF16(temporary, wideTemporary);
    _wputenv_s(L"TMP", wideTemporary.c_str());
    _wputenv_s(L"TEMP", wideTemporary.c_str());

    std::wstring program;
    Poco::UnicodeConverter::toUTF16(install + "\\windows_agent.exe", program);
    std::wstring command;
    Poco::UnicodeConverter::toUTF16("windows_agent.exe \"" + java.record + "\" helper", command);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION agent{};
    expectTrue(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup, &agent) != 0,
               "the agent starts");
    CloseHandle(agent.hThread);
    if (WaitForSingleObject(agent.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(agent.hProcess, 1);
    DWORD status = 1;
    GetExitCodeProcess(agent.hProcess, &status);
    CloseHandle(agent.hProcess);
    expectEqual(status, DWORD{0}, "the helper runs: " + java.recorded("error"));
    expectEqual(java.recorded("signed"), "<belge>31naimvzEfgF</belge>", "/signature's result file");
    expectEqual(java.recorded("data"), "data:<belge>içerik</belge>", "/signature's data file");
    expectEqual(java.recorded("signers"), "0", "/signature/validate");
    const std::string arguments = java.recorded("arguments");
    if (GetACP() != CP_UTF8) {
        expectTrue(arguments.find("-jar\nhsm-service.jar\n") != std::string::npos &&
                       arguments.find("\n-o\nresult\n-m\ndata\n") != std::string::npos,
                   "bare names for java: " + arguments);
        expectTrue(arguments.find("SharedArchiveFile") == std::string::npos,
                   "no archive for the copied jar: " + arguments);
    }
    std::vector<std::string> left;
    Poco::File(temporary).list(left);
    const bool runFolderLeft = std::any_of(left.begin(), left.end(), [](const std::string& name) {
        return name.rfind("varno-imza-", 0) == 0 && name.find(".lock") == std::string::npos;
    });
    expectTrue(!runFolderLeft, "the run's folder, the jar's copy with it, is removed");
}

// The processes started from `program` whose parent is this process.
std::vector<DWORD> childrenFrom(const wchar_t* program) {
    std::vector<DWORD> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiW(entry.szExeFile, program) == 0)
            found.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return found;
}

// A module that crashes or hangs costs one request: SMART_CARD_NOT_RESPONDING, the host is ended, and
// the next request gets a fresh host that loads the module again.
void brokenModuleCostsOneRequest() {
    installModule("fakep11.dll", "gclib.dll");
    const std::string key =
        "pin 1234\nobject certificate id=01 value=01\nobject private-key id=01 keytype=rsa\n";
    const struct {
        const char* name;
        std::string fault;
        bool signing;
    } cases[] = {
        {"crash in C_Sign", "rv C_Sign 1 crash\n", true},
        {"hang in C_GetSlotList", "rv C_GetSlotList 1 hang\n", false},
    };
    Pkcs11Library::setCallLimitsForTesting(std::chrono::milliseconds(3000), std::chrono::milliseconds(3000));
    struct Limits {
        ~Limits() {
            Pkcs11Library::setCallLimitsForTesting(Pkcs11Library::cardCallLimit,
                                                   Pkcs11Library::readerEntryLimit);
        }
    } limits;
    for (const auto& c : cases) {
        FaultModule module(key + c.fault);
        Client client;
        const auto operation = [&] {
            if (c.signing) {
                signOnCard(client, "gemsafe", "1234");
            } else {
                client.listCertificates("gemsafe");
            }
        };
        expectEqual(errorOf(operation), "SMART_CARD_NOT_RESPONDING", c.name);
        expectTrue(waitFor([] { return childrenFrom(L"varno-imza-card-host.exe").empty(); }, 10),
                   std::string(c.name) + ": the broken host was ended");
        FaultModule healthy(key);
        expectEqual(errorOf(operation), "", std::string(c.name) + ": the next request");
        expectEqual(healthy.count("load"), 1, std::string(c.name) + ": a fresh host loaded the module");
    }
}

// However the agent ends (here killed as from Task Manager), its card host goes with it.
void cardHostEndsWithTheAgent() {
    installModule("fakep11.dll", "gclib.dll");
    FaultModule module(rsaCardScript);
    const std::string record = inTestFolder("agent-card");
    Poco::File(record).createDirectories();
    std::wstring command;
    Poco::UnicodeConverter::toUTF16("windows_agent.exe \"" + record + "\" card", command);
    std::wstring program;
    Poco::UnicodeConverter::toUTF16(programFolder() + "\\windows_agent.exe", program);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION agent{};
    expectTrue(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &startup, &agent) != 0,
               "the agent starts");
    CloseHandle(agent.hThread);
    waitFor([&] { return !contentOf(record + "\\host-pid").empty(); });
    const auto host = static_cast<DWORD>(std::strtoul(contentOf(record + "\\host-pid").c_str(), nullptr, 10));
    TerminateProcess(agent.hProcess, 1);
    WaitForSingleObject(agent.hProcess, 10000);
    CloseHandle(agent.hProcess);
    expectTrue(host != 0, "the agent's card host ran");
    expectTrue(processEnds(host, 10), "the card host ended with the agent");
}

// The listening socket's option: no other socket, whatever it sets, binds the address while the
// agent listens. Wine's sockets follow Linux, where a second bind fails either way: the option itself
// is what Windows needs.
void listeningAddressIsTheAgentsAlone() {
    const SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    claimAddressAlone(static_cast<std::uintptr_t>(listening));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    expectTrue(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                   listen(listening, 8) == 0,
               "the agent's socket listens");
    int length = sizeof address;
    getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
    const auto option = [&](int name) {
        BOOL value = FALSE;
        int size = sizeof value;
        getsockopt(listening, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size);
        return value != FALSE;
    };
    expectTrue(option(SO_EXCLUSIVEADDRUSE), "SO_EXCLUSIVEADDRUSE is set");
    expectTrue(!option(SO_REUSEADDR), "SO_REUSEADDR is not set");
    const SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const BOOL on = TRUE;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    const bool secondBound = bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(other);
    closesocket(listening);
    expectTrue(!secondBound, "a second socket with SO_REUSEADDR cannot bind the port");
}

// The lines of a stand-in DLL's record, lower-case (Windows paths compare without case), sorted.
std::vector<std::string> recordedLoads(const std::string& record) {
    std::vector<std::string> lines;
    std::istringstream in(Poco::toLower(readFile(record)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

// Where the card host takes a vendor module's imports from. The stand-in module imports varnodep.dll,
// which only PATH has, and varnosys.dll, which System32 has; copies of both, which note their loads,
// sit in folders this user can write (on PATH and the current folder) and in C:\varno-admin-only,
// which only an administrator could change, also reachable as the share \\varno-share\deps and as V:,
// a network drive (scripts/windows/test.sh makes them). A dependency comes from PATH only where
// nothing else has it, and then only from a folder of this computer that the user cannot change.
void moduleDependenciesComeFromSafeFolders() {
    const std::string adminOnly = "C:\\varno-admin-only";
    wchar_t system[MAX_PATH];
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    std::string systemCopy;
    Poco::UnicodeConverter::toUTF8(std::wstring(system, systemLength) + L"\\varnosys.dll", systemCopy);
    if (!Poco::File(adminOnly + "\\varnodep.dll").exists() || !Poco::File(systemCopy).exists())
        throw Skipped(
            "no folder only an administrator could change (scripts/windows/test.sh makes it as root)");
    const std::string writable = inTestFolder("writable-path");
    const std::string current = inTestFolder("current-folder");
    for (const auto& folder : {writable, current}) {
        Poco::File(folder).createDirectories();
        Poco::File(programFolder() + "\\vendor\\varnodep.dll").copyTo(folder + "\\varnodep.dll");
        Poco::File(programFolder() + "\\system\\varnosys.dll").copyTo(folder + "\\varnosys.dll");
    }
    installModule("fakep11_dep.dll", "gclib.dll");
    FaultModule module(rsaCardScript);
    const std::string record = inTestFolder("dependency-loads");
    setEnvironment("VARNO_DEPENDENCY_RECORD", record);
    const CurrentFolder inCurrent(current);
    const struct {
        const char* what;
        std::vector<std::string> path;  // before the module's folder and the system's
        const char* error;
        std::vector<std::string> loaded;  // the stand-ins' copies that load
    } cases[] = {
        {"a folder only an administrator could change, after one the user can write",
         {writable, adminOnly},
         "",
         {adminOnly + "\\varnodep.dll", systemCopy}},
        {"folders the user can write", {writable, programFolder() + "\\vendor"}, "WIN32_ERROR_126", {}},
        {"a share", {"\\\\varno-share\\deps"}, "WIN32_ERROR_126", {}},
        {"a network drive", {"V:\\"}, "WIN32_ERROR_126", {}},
    };
    for (const auto& c : cases) {
        writeFile(record, "");
        std::vector<std::string> folders = c.path;
        folders.push_back(testFolder());
        const SearchPath path(folders, true);
        Client client;
        expectEqual(errorOf([&] { client.listCertificates("gemsafe"); }), c.error, c.what);
        std::vector<std::string> expected;
        for (const auto& copy : c.loaded) expected.push_back(Poco::toLower(copy));
        std::sort(expected.begin(), expected.end());
        expectEqual(joined(recordedLoads(record)), joined(expected), std::string(c.what) + ": copies loaded");
    }
}

// The pipes to a card host (or any long-lived child) admit this user alone: the user owns them and is
// the one entry of their access list, read back through the child's own ends.
void childPipesAdmitOnlyThisUser() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    char buffer[256];
    DWORD size = 0;
    const bool known = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0;
    CloseHandle(token);
    LPWSTR wideSid = nullptr;
    expectTrue(known && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &wideSid),
               "this process's user");
    std::string user;
    Poco::UnicodeConverter::toUTF8(std::wstring(wideSid), user);
    LocalFree(wideSid);

    PipedChild child(programFolder() + "\\windows_child.exe", {"pipe-security"}, nullptr);
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char next = 0;
    while (child.read(&next, 1, deadline) == PipedChild::Transfer::done) answer.push_back(next);
    const std::string userOnly = "owner=" + user + " dacl=protected allow:1f01ff:" + user + "\n";
    expectEqual(answer, userOnly + userOnly, "the pipes' owner and access list (input, then output)");
}

// The registrable domain the agent shows for a page's origin, from the list built into libpsl.
void registrableDomainsComeFromTheBuiltInList() {
    const struct {
        const char* host;
        const char* domain;
    } cases[] = {
        {"a.b.attacker.example", "attacker.example"},
        {"www.turkiye.gov.tr", "turkiye.gov.tr"},
        {"e-imza.gov.tr", "e-imza.gov.tr"},
    };
    for (const auto& c : cases) {
        const char* domain = psl_registrable_domain(psl_builtin(), c.host);
        expectEqual(std::string(domain != nullptr ? domain : "(none)"), c.domain, c.host);
    }
}

struct Case {
    const char* name;
    void (*run)();
};

const Case cases[] = {
    {"pkcs11UsesTheWindowsLayout", pkcs11UsesTheWindowsLayout},
    {"moduleLoadingFailuresCarryWindowsNumbers", moduleLoadingFailuresCarryWindowsNumbers},
    {"moduleNameWithTurkishLettersLoads", moduleNameWithTurkishLettersLoads},
    {"missingExportFailsOnlyTheCallThatNeedsIt", missingExportFailsOnlyTheCallThatNeedsIt},
    {"listsCertificatesThroughTheModule", listsCertificatesThroughTheModule},
    {"signsWithRsaAndEcKeys", signsWithRsaAndEcKeys},
    {"wrongPinIsReportedAndEverythingIsClosed", wrongPinIsReportedAndEverythingIsClosed},
    {"argumentsArriveAsTheyWereGiven", argumentsArriveAsTheyWereGiven},
    {"exitStatusesAndBothPipes", exitStatusesAndBothPipes},
    {"largeOutputOnBothPipesDoesNotBlock", largeOutputOnBothPipesDoesNotBlock},
    {"missingProgramCannotBeLaunched", missingProgramCannotBeLaunched},
    {"temporaryFolderAndKeptCertificateFile", temporaryFolderAndKeptCertificateFile},
    {"ownPathIsThisProgramsFolder", ownPathIsThisProgramsFolder},
    {"viewerThatCannotStartIsReported", viewerThatCannotStartIsReported},
    {"helperRunsFollowTheContract", helperRunsFollowTheContract},
    {"abandonBetweenTheTwoFilesIsServiceStopping", abandonBetweenTheTwoFilesIsServiceStopping},
    {"plantedProgramsAndModulesAreNotUsed", plantedProgramsAndModulesAreNotUsed},
    {"helperHoldsNoSocketAndEndsWithTheAgent", helperHoldsNoSocketAndEndsWithTheAgent},
    {"moduleOfTheOtherWordSizeWorksThroughThe32BitHost", moduleOfTheOtherWordSizeWorksThroughThe32BitHost},
    {"brokenModuleCostsOneRequest", brokenModuleCostsOneRequest},
    {"cardHostEndsWithTheAgent", cardHostEndsWithTheAgent},
    {"listeningAddressIsTheAgentsAlone", listeningAddressIsTheAgentsAlone},
    {"moduleDependenciesComeFromSafeFolders", moduleDependenciesComeFromSafeFolders},
    {"childPipesAdmitOnlyThisUser", childPipesAdmitOnlyThisUser},
    {"registrableDomainsComeFromTheBuiltInList", registrableDomainsComeFromTheBuiltInList},
    {"javaGetsNamesTheAnsiCodePageCarries", javaGetsNamesTheAnsiCodePageCarries},
    {"javaRunsInTheRunFolderWhereNoShortNameServes", javaRunsInTheRunFolderWhereNoShortNameServes},
};

}  // namespace

int main() {
    // Modules installed by the cases and the child programs are found on PATH, as on a user's machine.
    systemSearchPath() = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setEnvironment("PATH", testFolder() + ";" + programFolder() + ";" + systemSearchPath());
    WSADATA sockets;
    WSAStartup(MAKEWORD(2, 2), &sockets);

    int passed = 0;
    int failed = 0;
    int skipped = 0;
    for (const auto& c : cases) {
        std::string error;
        try {
            c.run();
        } catch (const Skipped& reason) {
            ++skipped;
            std::printf("skip %s: %s\n", c.name, reason.what());
            continue;
        } catch (const std::exception& failure) {
            error = Testing::failureText(failure);
        }
        if (error.empty()) {
            ++passed;
            std::printf("ok   %s\n", c.name);
        } else {
            ++failed;
            std::printf("FAIL %s: %s\n", c.name, error.c_str());
        }
    }
    try {
        Poco::File(testFolder()).remove(true);
    } catch (...) {
        // A module still mapped keeps its file; the folder is in the temporary directory anyway.
    }
    std::printf("windows: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
    return failed == 0 ? 0 : 1;
}

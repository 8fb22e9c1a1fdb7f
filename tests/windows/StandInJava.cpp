// A stand-in `java.exe` for the Windows build, where no Java runtime is at hand: it answers "-version"
// like OpenJDK 17 (64-bit) and follows the signing helper's command line and file contract:
//   java [VM options] -jar JAR [-s TYPE] -c COMMAND [-i DOC] [-r CERT] [-t TAG] -o RESULT -m DATA
// Like the JDK's launcher it reads its arguments from the ANSI command line (GetCommandLineA) and opens
// the files by those names. The jar must exist (else "Unable to access jarfile", status 1, as java
// says); so must the input files (else status 5). What a run does is told
// through the environment:
//   VARNO_STAND_IN_JAVA      "sign" (default): the result file is the document with the signature
//                            placeholder put into its first element's text ("<a>31naimvzEfgF</a>"
//                            when there is no document) and the data file is "data:" and the document;
//                            "validate" gives a result file without signatures.
//                            "stall": waits for ever before writing anything;
//                            "result-only": writes the result file, then waits for ever;
//                            "exit N": writes "stand-in java: exit N" to standard error and exits N.
//   A document that holds the text "stand-in java: stall" makes a "sign" run wait for ever before it
//   writes anything (for tests that start the agent first and choose per request).
//   VARNO_STAND_IN_RECORD    a folder: "arguments" (one per line, UTF-8) and "pid" are written there
//                            when a run starts, "result-written" once the result file is there.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string result(length > 0 ? length - 1 : 0, '\0');
    if (length > 1)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, result.data(), length, nullptr, nullptr);
    return result;
}

std::wstring wide(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(length > 0 ? length - 1 : 0, L'\0');
    if (length > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, result.data(), length);
    return result;
}

std::string variable(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length == 0 || length >= 32768 ? std::string() : utf8(std::wstring(buffer, length));
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(wide(path).c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

// Files named in the ANSI code page, as the arguments came.
std::string readAnsiFile(const std::string& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeAnsiFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

std::string fromAnsi(const std::string& text) {
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring result(length > 0 ? length - 1 : 0, L'\0');
    if (length > 1) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, result.data(), length);
    return utf8(result);
}

void record(const std::string& name, const std::string& text) {
    const std::string folder = variable(L"VARNO_STAND_IN_RECORD");
    if (!folder.empty()) writeFile(folder + "\\" + name, text);
}

[[noreturn]] void stall() {
    for (;;) Sleep(INFINITE);
}

// The document with the placeholder as its first element's text.
std::string prepared(const std::string& document) {
    const std::string placeholder = "31naimvzEfgF";
    const std::size_t open = document.find('>');
    const std::size_t close = open == std::string::npos ? open : document.find('<', open);
    if (close == std::string::npos) return "<a>" + placeholder + "</a>";
    return document.substr(0, open + 1) + placeholder + document.substr(close);
}

}  // namespace

int main() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // As the JDK's launcher does: the arguments from the ANSI command line (GetCommandLineA, split by
    // the C runtime), and the files opened by those very names. A character the system's code page
    // lacks arrives changed, and the file is then not found.
    std::vector<std::string> args(__argv + 1, __argv + __argc);

    if (args.size() == 1 && args[0] == "-version") {
        std::fputs(
            "openjdk version \"17.0.15\" 2025-04-15\n"
            "OpenJDK Runtime Environment (build 17.0.15+6-Debian-1deb12u1)\n"
            "OpenJDK 64-Bit Server VM (build 17.0.15+6-Debian-1deb12u1, mixed mode, sharing)\n",
            stderr);
        return 0;
    }

    std::string joined;
    for (const auto& argument : args) joined += fromAnsi(argument) + "\n";
    record("arguments", joined);
    record("pid", std::to_string(GetCurrentProcessId()));

    std::size_t i = 0;
    while (i < args.size() && args[i] != "-jar") ++i;
    if (i + 1 >= args.size()) {
        std::fputs("stand-in java: no -jar\n", stderr);
        return 2;
    }
    const std::string jar = args[i + 1];
    if (GetFileAttributesA(jar.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::fprintf(stderr, "Error: Unable to access jarfile %s\n", jar.c_str());
        return 1;
    }
    std::map<std::string, std::string> options;
    for (i += 2; i + 1 < args.size(); i += 2) options[args[i]] = args[i + 1];
    if (options["-c"].empty() || options["-o"].empty() || options["-m"].empty()) {
        std::fputs("stand-in java: -c, -o and -m are required\n", stderr);
        return 2;
    }

    const std::string mode = variable(L"VARNO_STAND_IN_JAVA");
    if (mode.rfind("exit ", 0) == 0) {
        std::fprintf(stderr, "stand-in java: %s", mode.c_str());
        return std::atoi(mode.c_str() + 5);
    }
    if (mode == "stall") stall();

    for (const char* input : {"-i", "-r", "-t"}) {
        if (options.count(input) && GetFileAttributesA(options[input].c_str()) == INVALID_FILE_ATTRIBUTES) {
            std::fprintf(stderr, "stand-in java: cannot open %s\n", options[input].c_str());
            return 5;
        }
    }
    const std::string document = options.count("-i") ? readAnsiFile(options["-i"]) : std::string();
    if (document.find("stand-in java: stall") != std::string::npos) stall();
    const std::string result =
        options["-c"] == "validate" ? std::string("VARNO-VALIDATION 1\n") : prepared(document);
    if (!writeAnsiFile(options["-o"], result)) return 4;
    record("result-written", "");
    if (mode == "result-only") stall();
    if (options["-c"] != "validate" && !writeAnsiFile(options["-m"], "data:" + document)) return 4;
    return 0;
}

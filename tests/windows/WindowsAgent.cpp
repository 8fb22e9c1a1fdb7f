// Stands in for the agent in the process tests of the Windows build:
//   windows_agent RECORD
// It listens on 127.0.0.1 with a socket left inheritable (as sockets are by default on Windows, and as
// the libraries create them) and writes the port to RECORD\port; it runs a helper through the platform
// layer (`windows_child stall`, which writes RECORD\child-pid); once the helper runs it closes its own
// socket, writes RECORD\closed and waits for ever. The test then binds the port (free only if the helper
// holds no copy of the socket), kills this program and looks at what stays behind.
//   windows_agent RECORD card
// It lists the certificates of the "gemsafe" card (the fault module, as the environment scripts it)
// through its card host, writes the host's process id to RECORD\host-pid and waits for ever.
//   windows_agent RECORD helper
// As on a volume that keeps no short names, it signs "<belge>içerik</belge>" and validates "<belge/>"
// through the helper (the `java` on PATH, the jar in resource\ beside this program) and writes the
// signed document to RECORD\signed, the data file to RECORD\data and the number of signers found to
// RECORD\signers; a failure's text goes to RECORD\error.
#include "card/Client.h"
#include "platform/Process.h"
#include "signing/LocalHelper.h"

#include <Poco/Exception.h>

#include <winsock2.h>

#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The id of this process's child started from `program`, or 0.
DWORD childFrom(const wchar_t* program) {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0;
         more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() && lstrcmpiW(entry.szExeFile, program) == 0)
            found = entry.th32ProcessID;
    }
    CloseHandle(snapshot);
    return found;
}

int holdCardHost(const std::string& record) {
    DigitalSignature::Gui::Client client;
    try {
        client.listCertificates("gemsafe");
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 103;
    }
    std::ofstream(record + "\\host-pid") << childFrom(L"varno-imza-card-host.exe");
    for (;;) Sleep(INFINITE);
}

int runHelper(const std::string& record) {
    DigitalSignature::Gui::setShortNamesForTesting(false);
    try {
        DigitalSignature::Gui::LocalHelper helper;
        const auto signedDocument = helper.sign("Y2VydA==", "xml", "<belge>içerik</belge>", "etiket");
        std::ofstream(record + "\\signed", std::ios::binary) << signedDocument.result;
        std::ofstream(record + "\\data", std::ios::binary) << signedDocument.data;
        std::ofstream(record + "\\signers") << helper.validate("<belge/>").size();
    } catch (const Poco::Exception& failure) {
        std::ofstream(record + "\\error", std::ios::binary) << failure.displayText();
        return 104;
    } catch (const std::exception& failure) {
        std::ofstream(record + "\\error", std::ios::binary) << failure.what();
        return 104;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[2]) == "card") return holdCardHost(argv[1]);
    if (argc == 3 && std::string(argv[2]) == "helper") return runHelper(argv[1]);
    if (argc != 2) return 100;
    const std::string record = argv[1];
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 101;
    const SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listening == INVALID_SOCKET ||
        bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listening, 8) != 0) {
        return 102;
    }
    int length = sizeof address;
    getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
    std::ofstream(record + "\\port") << ntohs(address.sin_port);
    std::thread helper([&] {
        try {
            DigitalSignature::Gui::runProgram("windows_child", {"stall", record}, false);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "%s\n", failure.what());
        }
    });
    for (int i = 0;
         i < 400 && GetFileAttributesA((record + "\\child-pid").c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        Sleep(50);
    closesocket(listening);
    std::ofstream(record + "\\closed") << "closed";
    helper.join();
    return 0;
}

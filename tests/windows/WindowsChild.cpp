// A child program for the process tests of the Windows build.
//   windows_child args ARG...   writes each argument as the child received it, one per line, as
//                               "<ARG>" in UTF-8, and exits 0
//   windows_child exit N TEXT   writes TEXT to standard output and to standard error, exits N
//   windows_child flood N       writes N bytes to each of both pipes, alternately, and exits 0
//   windows_child stall DIR     writes its own process id to DIR\child-pid and waits for ever
//   windows_child bind PORT     binds 127.0.0.1:PORT with SO_REUSEADDR set, as a second program that
//                               wants to share the port would; exits 0 when it could, 1 when not
//   windows_child pipe-security writes, for its standard input and then its standard output, a line
//                               "owner=SID dacl=protected|inherited ENTRY..." read back from the
//                               handle, each ENTRY "allow|deny|type<N>:<mask in hex>:SID"; exits 0
#include <winsock2.h>

#include <windows.h>

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(length > 0 ? length - 1 : 0, '\0');
    if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    return result;
}

std::string sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return "?";
    std::string result = utf8(text);
    LocalFree(text);
    return result;
}

// The owner and access list of the object behind a handle, as the system reports them.
std::string securityOf(HANDLE handle) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status =
        GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) return "error " + std::to_string(status);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    std::string text =
        "owner=" + sidText(owner) + " dacl=" + ((control & SE_DACL_PROTECTED) ? "protected" : "inherited");
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        void* entry = nullptr;
        if (!GetAce(dacl, index, &entry)) break;
        const auto* header = static_cast<ACE_HEADER*>(entry);
        // Allowed and denied entries share their layout: header, mask, SID.
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        char mask[16];
        std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(allowed->Mask));
        const std::string type = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? "allow"
                                 : header->AceType == ACCESS_DENIED_ACE_TYPE
                                     ? "deny"
                                     : "type" + std::to_string(header->AceType);
        text += " " + type + ":" + mask + ":" + sidText(const_cast<DWORD*>(&allowed->SidStart));
    }
    LocalFree(descriptor);
    return text;
}

}  // namespace

int main() {
    // Bytes as written, without the C runtime's line-ending translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The command line as Windows hands it over, split by the system's own rules.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(utf8(wide[i]));
    LocalFree(wide);
    if (args.size() < 2) return 100;

    if (args[1] == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) std::printf("<%s>\n", args[i].c_str());
        return 0;
    }
    if (args[1] == "exit" && args.size() == 4) {
        std::fputs(args[3].c_str(), stdout);
        std::fputs(args[3].c_str(), stderr);
        return std::atoi(args[2].c_str());
    }
    if (args[1] == "flood" && args.size() == 3) {
        const long total = std::atol(args[2].c_str());
        const std::string block(4096, 'x');
        for (long written = 0; written < total; written += static_cast<long>(block.size())) {
            std::fwrite(block.data(), 1, block.size(), stdout);
            std::fwrite(block.data(), 1, block.size(), stderr);
        }
        return 0;
    }
    if (args[1] == "bind" && args.size() == 3) {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 102;
        const SOCKET other = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        const BOOL on = TRUE;
        setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<u_short>(std::atoi(args[2].c_str())));
        const bool bound =
            bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(other, 1) == 0;
        closesocket(other);
        return bound ? 0 : 1;
    }
    if (args[1] == "pipe-security") {
        std::printf("%s\n%s\n", securityOf(GetStdHandle(STD_INPUT_HANDLE)).c_str(),
                    securityOf(GetStdHandle(STD_OUTPUT_HANDLE)).c_str());
        return 0;
    }
    if (args[1] == "stall" && args.size() == 3) {
        std::ofstream(args[2] + "\\child-pid") << GetCurrentProcessId();
        for (;;) Sleep(INFINITE);
    }
    return 101;
}

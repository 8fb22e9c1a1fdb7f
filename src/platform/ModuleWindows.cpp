#include "platform/Module.h"

#include "platform/WindowsSearch.h"

#include <windows.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace DigitalSignature::Gui {

namespace {

using namespace WindowsSearch;

constexpr bool programIs64Bit = sizeof(void*) == 8;

std::wstring systemFolder() {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::wstring() : withSeparator(std::wstring(buffer, length));
}

std::wstring wow64SystemFolder() {
    wchar_t buffer[MAX_PATH];
    const UINT length = GetSystemWow64DirectoryW(buffer, MAX_PATH);
    return length == 0 || length >= MAX_PATH ? std::wstring() : withSeparator(std::wstring(buffer, length));
}

// This program's folder (the agent's, which the card host shares), ending in a separator.
std::wstring programFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        if (length < buffer.size()) {
            const std::wstring path(buffer.data(), length);
            return path.substr(0, path.find_last_of(L"\\/") + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The file a bare module name stands for, in the safe search order: this program's folder, the
// system folder, then PATH; never the current folder, where anyone may leave a DLL that would then
// receive the card holder's PIN. A name with a folder is taken as it is. Empty when there is none.
std::wstring findModule(const std::wstring& name) {
    if (name.find_first_of(L"\\/") != std::wstring::npos) return isFile(name) ? name : std::wstring();
    std::vector<std::wstring> folders = {programFolder(), systemFolder()};
    const auto onPath = pathFolders();
    folders.insert(folders.end(), onPath.begin(), onPath.end());
    // A 32-bit vendor module installed in the 32-bit system folder: found, so that it is named for
    // what it is (the 32-bit card host then loads it from there, its own system folder).
    if (programIs64Bit) folders.push_back(wow64SystemFolder());
    for (const auto& folder : folders) {
        if (!folder.empty() && isFile(folder + name)) return folder + name;
    }
    return {};
}

// The machine a PE file is built for (IMAGE_FILE_MACHINE_*), or nothing when the file is not one.
std::optional<std::uint16_t> peMachine(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    char dosHeader[64];
    if (!in.read(dosHeader, sizeof dosHeader) || dosHeader[0] != 'M' || dosHeader[1] != 'Z')
        return std::nullopt;
    const auto byte = [&](int i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(dosHeader[i]));
    };
    const std::uint32_t peOffset = byte(0x3c) | byte(0x3d) << 8 | byte(0x3e) << 16 | byte(0x3f) << 24;
    char peHeader[6];
    if (!in.seekg(peOffset) || !in.read(peHeader, sizeof peHeader)) return std::nullopt;
    if (peHeader[0] != 'P' || peHeader[1] != 'E' || peHeader[2] != 0 || peHeader[3] != 0) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<unsigned char>(peHeader[4]) |
                                      static_cast<unsigned char>(peHeader[5]) << 8);
}

}  // namespace

ModuleHandle::ModuleHandle(const std::string& fileName) {
    const std::wstring name = wide(fileName);
    const std::wstring path = findModule(name);
    if (path.empty()) {
        // Not in a folder of ours: what the loader still knows by name (a module already loaded, the
        // known DLLs, folders added for the process); the current folder stays out either way.
        handle = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        if (!handle) throw std::runtime_error(win32ErrorCode(GetLastError()));
        return;
    }
    // A module of the other word size cannot be loaded (the loader says only "bad format"): said plainly,
    // as the card holder then needs the vendor's 64-bit module.
    const auto machine = peMachine(path);
    if (machine && programIs64Bit && *machine == IMAGE_FILE_MACHINE_I386)
        throw std::runtime_error("PKCS11_LIBRARY_IS_32_BIT");
    // Its own dependencies are looked up beside it first, then in the same safe folders.
    handle = LoadLibraryExW(path.c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!handle) throw std::runtime_error(win32ErrorCode(GetLastError()));
}

void findModuleDependenciesOnPath() {
    for (const auto& folder : pathFolders()) AddDllDirectory(folder.c_str());
}

ModuleHandle::~ModuleHandle() {
    FreeLibrary(static_cast<HMODULE>(handle));
}

void* ModuleHandle::symbol(const char* exportName) const {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle), exportName);
    if (!address) throw std::runtime_error(win32ErrorCode(GetLastError()));
    return reinterpret_cast<void*>(address);
}

}  // namespace DigitalSignature::Gui

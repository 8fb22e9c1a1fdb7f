#include "platform/Module.h"

#include "platform/WindowsSearch.h"

#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace DigitalSignature::Gui {

namespace {

using namespace WindowsSearch;

constexpr bool programIs64Bit = sizeof(void*) == 8;
constexpr std::uint16_t programMachine = programIs64Bit ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;

// Where a module's imports are looked up: beside it, in this program's folder and in the system folder.
// Not the folders added for the process: the card host adds module folders for what modules load later.
constexpr DWORD safeSearch =
    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// Set by the card host (findModuleDependenciesOnPath): the agent itself takes nothing from PATH.
std::atomic<bool> dependenciesOnPath{false};

struct HandleGuard {
    HANDLE handle;
    ~HandleGuard() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

struct LocalMemoryGuard {
    void* memory;
    ~LocalMemoryGuard() { LocalFree(memory); }
};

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

std::wstring folderOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::wstring lowerCase(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) {
        return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
    });
    return text;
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

// --- what the loader reads of a PE file -------------------------------------------------------------

// Little-endian numbers and names at file offsets; nothing where the file ends first.
class FileBytes {
public:
    explicit FileBytes(const std::wstring& path) : in(path.c_str(), std::ios::binary) {}

    std::optional<std::uint32_t> number(std::uint32_t offset, int size) {
        unsigned char bytes[4];
        in.clear();
        if (!in.seekg(offset) || !in.read(reinterpret_cast<char*>(bytes), size)) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[i];
        return value;
    }
    std::optional<std::uint32_t> u16(std::uint32_t offset) { return number(offset, 2); }
    std::optional<std::uint32_t> u32(std::uint32_t offset) { return number(offset, 4); }

    // A DLL name as an import table holds it: a plain file name in ASCII; empty for anything else,
    // which no folder is searched for (a name with a folder would reach outside it).
    std::wstring fileName(std::uint32_t offset) {
        in.clear();
        if (!in.seekg(offset)) return {};
        std::wstring name;
        for (int c = in.get(); c != 0; c = in.get()) {
            if (c <= ' ' || c >= 0x7f ||
                std::wstring(L"\\/:*?\"<>|").find(static_cast<wchar_t>(c)) != std::wstring::npos ||
                name.size() >= MAX_PATH) {
                return {};
            }
            name.push_back(static_cast<wchar_t>(c));
        }
        return name;
    }

private:
    std::ifstream in;
};

struct PeFile {
    std::uint16_t machine = 0;  // IMAGE_FILE_MACHINE_*
    // The DLLs its import table names (the loader loads them with it; delay-loaded ones come later).
    std::vector<std::wstring> imports;
};

std::vector<std::wstring> importedNames(FileBytes& file, std::uint32_t peHeader) {
    const auto sectionCount = file.u16(peHeader + 6);
    const auto optionalHeaderSize = file.u16(peHeader + 20);
    const auto magic = file.u16(peHeader + 24);
    if (!sectionCount || !optionalHeaderSize || !magic) return {};
    // The data directories of a PE32+ (64-bit) or PE32 optional header; the import table is the second.
    const std::uint32_t directories = peHeader + 24 + (*magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC ? 112 : 96);
    const auto directoryCount = file.u32(directories - 4);
    const auto importTable = file.u32(directories + 8);
    if (!directoryCount || *directoryCount < 2 || !importTable || *importTable == 0) return {};
    const std::uint32_t sectionTable = peHeader + 24 + *optionalHeaderSize;
    const auto fileOffset = [&](std::uint32_t address) -> std::optional<std::uint32_t> {
        for (std::uint32_t section = 0; section < *sectionCount; ++section) {
            const std::uint32_t header = sectionTable + 40 * section;
            const auto start = file.u32(header + 12);
            const auto size = file.u32(header + 16);
            const auto offset = file.u32(header + 20);
            if (!start || !size || !offset) return std::nullopt;
            if (address >= *start && address - *start < *size) return *offset + (address - *start);
        }
        return std::nullopt;
    };
    std::vector<std::wstring> names;
    const auto descriptors = fileOffset(*importTable);
    // 20 bytes each, the name's address at 12; an empty one ends the table.
    for (std::uint32_t index = 0; descriptors && index < 1024; ++index) {
        const auto nameAddress = file.u32(*descriptors + 20 * index + 12);
        if (!nameAddress || *nameAddress == 0) break;
        const auto nameOffset = fileOffset(*nameAddress);
        const std::wstring name = nameOffset ? file.fileName(*nameOffset) : std::wstring();
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// Nothing when the file is not a PE file.
std::optional<PeFile> readPeFile(const std::wstring& path) {
    FileBytes file(path);
    const auto dosSignature = file.u16(0);
    const auto peHeader = file.u32(0x3c);
    if (!dosSignature || *dosSignature != IMAGE_DOS_SIGNATURE || !peHeader) return std::nullopt;
    const auto signature = file.u32(*peHeader);
    const auto machine = file.u16(*peHeader + 4);
    if (!signature || *signature != IMAGE_NT_SIGNATURE || !machine) return std::nullopt;
    return PeFile{static_cast<std::uint16_t>(*machine), importedNames(file, *peHeader)};
}

// --- dependencies that only PATH has ----------------------------------------------------------------

// Whether the loader finds an import of a module in `folder` without PATH: an API set, which the system
// resolves; a module this process has loaded (an import binds to it by name, wherever it came from); a
// file beside the module, in this program's folder or in the system folder.
bool foundWithoutPath(const std::wstring& name, const std::wstring& folder) {
    const std::wstring lower = lowerCase(name);
    if (lower.rfind(L"api-ms-", 0) == 0 || lower.rfind(L"ext-ms-", 0) == 0) return true;
    if (GetModuleHandleW(name.c_str()) != nullptr) return true;
    for (const auto& safe : {folder, programFolder(), systemFolder()}) {
        if (!safe.empty() && isFile(safe + name)) return true;
    }
    return false;
}

// A folder of this computer's own disks: on a share (\\server\share) or a drive mapped to one, whoever
// runs the server decides what is there.
bool isOnThisComputer(const std::wstring& folder) {
    if (folder.size() < 3 || folder[1] != L':') return false;
    const wchar_t root[] = {folder[0], L':', L'\\', L'\0'};
    const UINT type = GetDriveTypeW(root);
    return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_CDROM || type == DRIVE_RAMDISK;
}

// Whether this process's user could put a DLL there (a folder: add a file; a file: write it) or give
// itself that right (WRITE_DAC, WRITE_OWNER; an owner has WRITE_DAC). The system answers, from the
// object's own security descriptor and this process's token, so that groups, deny entries and
// integrity labels count as they do when the file is opened. What cannot be read counts as changeable.
bool userMayChange(const std::wstring& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                       DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    const LocalMemoryGuard descriptorGuard{descriptor};
    HANDLE processToken = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &processToken)) return true;
    const HandleGuard processTokenGuard{processToken};
    // AccessCheck takes an impersonation token.
    HANDLE token = nullptr;
    if (!DuplicateToken(processToken, SecurityIdentification, &token)) return true;
    const HandleGuard tokenGuard{token};
    GENERIC_MAPPING fileRights = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                  FILE_ALL_ACCESS};
    union {
        PRIVILEGE_SET set;
        unsigned char room[256];
    } privileges{};
    DWORD privilegesLength = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    if (!AccessCheck(descriptor, token, MAXIMUM_ALLOWED, &fileRights, &privileges.set, &privilegesLength,
                     &granted, &allowed)) {
        return true;
    }
    return allowed && (granted & (FILE_WRITE_DATA | WRITE_DAC | WRITE_OWNER)) != 0;
}

// The first copy of a dependency in a PATH folder that may serve the card host: on this computer, the
// folder and the file beyond this user's reach (a DLL planted in a folder the user can write would see
// the PIN), built for this program's machine. Empty when there is none.
std::wstring dependencyOnPath(const std::wstring& name) {
    for (const auto& folder : pathFolders()) {
        // Before the file is looked at: a share's server learns nothing of the search.
        if (!isOnThisComputer(folder)) continue;
        const std::wstring path = folder + name;
        // The folder by its name without the final separator, a drive's root with it.
        const std::wstring folderName = folder.size() > 3 ? folder.substr(0, folder.size() - 1) : folder;
        if (!isFile(path) || userMayChange(folderName) || userMayChange(path)) continue;
        const auto image = readPeFile(path);
        if (image && image->machine == programMachine) return path;
    }
    return {};
}

// The imports of a module that only PATH has (vendors' installers put support DLLs there), loaded by
// full path before the module, each after its own such dependencies. The module's imports then bind
// to them by name, while everything else it imports still comes from the safe folders first (a
// winscard.dll on PATH never stands in for the system's). Held until the module is loaded, which then
// holds them itself.
class PathDependencies {
public:
    PathDependencies() = default;
    ~PathDependencies() {
        for (auto module = loaded.rbegin(); module != loaded.rend(); ++module) FreeLibrary(*module);
    }
    PathDependencies(const PathDependencies&) = delete;
    PathDependencies& operator=(const PathDependencies&) = delete;

    void loadFor(const std::wstring& path, const PeFile& image) {
        for (const auto& name : image.imports) {
            if (foundWithoutPath(name, folderOf(path)) || !taken.insert(lowerCase(name)).second) continue;
            const std::wstring found = dependencyOnPath(name);
            const auto dependency = found.empty() ? std::nullopt : readPeFile(found);
            // Not there: the module's own load says which error that is.
            if (!dependency) continue;
            loadFor(found, *dependency);
            if (const HMODULE module = LoadLibraryExW(found.c_str(), nullptr, safeSearch))
                loaded.push_back(module);
        }
    }

private:
    std::vector<HMODULE> loaded;
    std::set<std::wstring> taken;  // lower-case names, each looked up on PATH once
};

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
    const auto image = readPeFile(path);
    if (image && programIs64Bit && image->machine == IMAGE_FILE_MACHINE_I386)
        throw std::runtime_error("PKCS11_LIBRARY_IS_32_BIT");
    PathDependencies fromPath;
    if (dependenciesOnPath && image) {
        fromPath.loadFor(path, *image);
        // What the module loads by bare name later is found beside it too, as its imports are (the card
        // host searches only the default folders and those added).
        AddDllDirectory(folderOf(path).c_str());
    }
    handle = LoadLibraryExW(path.c_str(), nullptr, safeSearch);
    if (!handle) throw std::runtime_error(win32ErrorCode(GetLastError()));
}

void findModuleDependenciesOnPath() {
    dependenciesOnPath = true;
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

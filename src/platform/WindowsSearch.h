#pragma once

// Windows only: the pieces of the safe program and module search that the process start and the module
// loader share.

// Before windows.h, which would otherwise bring the old winsock.h that POCO's headers cannot live with.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace DigitalSignature::Gui::WindowsSearch {

inline std::wstring wide(const std::string& text) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::vector<wchar_t> buffer(length > 0 ? length : 1, L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, buffer.data(), length);
    return buffer.data();
}

inline std::string utf8(const std::wstring& text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::vector<char> buffer(length > 0 ? length : 1, '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, buffer.data(), length, nullptr, nullptr);
    return buffer.data();
}

inline bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

inline std::wstring withSeparator(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder.push_back(L'\\');
    return folder;
}

// The absolute folders of PATH, each ending in a separator. A relative entry (".", "bin") would name a
// folder under the current one, which is never searched.
inline std::vector<std::wstring> pathFolders() {
    std::vector<std::wstring> folders;
    const DWORD length = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (length == 0) return folders;
    std::wstring value(length, L'\0');
    value.resize(GetEnvironmentVariableW(L"PATH", value.data(), length));
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find(L';', start), value.size());
        std::wstring folder = value.substr(start, end - start);
        start = end + 1;
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
            folder = folder.substr(1, folder.size() - 2);
        const bool drive =
            folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
        const bool share = folder.size() >= 2 && folder[0] == L'\\' && folder[1] == L'\\';
        if (drive || share) folders.push_back(withSeparator(folder));
    }
    return folders;
}

}  // namespace DigitalSignature::Gui::WindowsSearch

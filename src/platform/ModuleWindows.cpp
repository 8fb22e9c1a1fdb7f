#include "platform/Module.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

namespace DigitalSignature::Gui {

ModuleHandle::ModuleHandle(const std::string& fileName) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, fileName.c_str(), -1, nullptr, 0);
    std::vector<wchar_t> wideName(length > 0 ? length : 1, L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, fileName.c_str(), -1, wideName.data(), length);
    handle = LoadLibraryW(wideName.data());
    if (!handle) throw std::runtime_error(win32ErrorCode(GetLastError()));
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

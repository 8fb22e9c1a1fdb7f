// A vendor's support DLL that its PKCS#11 module imports (fakep11 built with FAKEP11_DEPENDENCY), and,
// built with VARNO_SYSTEM_DEPENDENCY, varnosys.dll: a DLL the module imports that System32 has
// (scripts/windows/test.sh puts it there) and that the tests also plant elsewhere. Each copy notes its
// own path, once loaded, as a line of the file VARNO_DEPENDENCY_RECORD names.
#include <windows.h>

#ifdef VARNO_SYSTEM_DEPENDENCY
extern "C" __declspec(dllexport) int varnoSystemDependency() {
    return 1;
}
#else
extern "C" __declspec(dllexport) int varnoVendorDependency() {
    return 1;
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t record[MAX_PATH];
    wchar_t path[MAX_PATH];
    const DWORD recordLength = GetEnvironmentVariableW(L"VARNO_DEPENDENCY_RECORD", record, MAX_PATH);
    const DWORD pathLength = GetModuleFileNameW(self, path, MAX_PATH);
    if (recordLength == 0 || recordLength >= MAX_PATH || pathLength == 0 || pathLength >= MAX_PATH)
        return TRUE;
    char line[4 * MAX_PATH];
    const int length = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(pathLength), line,
                                           sizeof line - 1, nullptr, nullptr);
    line[length] = '\n';
    const HANDLE file = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return TRUE;
    DWORD written = 0;
    WriteFile(file, line, static_cast<DWORD>(length + 1), &written, nullptr);
    CloseHandle(file);
    return TRUE;
}

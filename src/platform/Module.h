#pragma once

#include <string>

namespace DigitalSignature::Gui {

// A shared module loaded by bare file name. On POSIX the loader's ordinary search order; on Windows the
// safe one (this program's folder, the system folder, PATH; never the current folder), and a module of
// the other word size is refused before loading with PKCS11_LIBRARY_IS_32_BIT. Failures are
// std::runtime_error("WIN32_ERROR_<n>") carrying the Windows number of the same failure, so callers
// and the message texts are the same on every platform.
class ModuleHandle {
public:
    explicit ModuleHandle(const std::string& fileName);
    ~ModuleHandle();
    ModuleHandle(const ModuleHandle&) = delete;
    ModuleHandle& operator=(const ModuleHandle&) = delete;

    // The address of an exported function; WIN32_ERROR_127 when the module lacks it.
    void* symbol(const char* exportName) const;

private:
    void* handle = nullptr;
};

// From now on a module's own dependencies are also found in the absolute folders of PATH, where vendors
// put their support DLLs (Windows: only a dependency found in none of the module's folder, the program's
// folder and System32, and only from a local folder the user cannot write; it is loaded by its full path
// before the module). Nothing to do on POSIX, whose loader searches LD_LIBRARY_PATH. For the card host
// only: the agent keeps its own search narrow.
void findModuleDependenciesOnPath();

// Windows numbers used in the error codes.
constexpr unsigned long moduleNotFoundError = 126;     // ERROR_MOD_NOT_FOUND
constexpr unsigned long procedureNotFoundError = 127;  // ERROR_PROC_NOT_FOUND
constexpr unsigned long badModuleFormatError = 193;    // ERROR_BAD_EXE_FORMAT

std::string win32ErrorCode(unsigned long number);

#ifndef _WIN32
// The Windows number for a failure text of the POSIX loader (dlerror()).
unsigned long win32ErrorOfLoaderMessage(const std::string& message);
#endif

}  // namespace DigitalSignature::Gui

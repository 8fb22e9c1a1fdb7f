#ifndef _WIN32
#include "platform/Module.h"

#include <dlfcn.h>

#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

struct LoaderFailure {
    const char* text;
    unsigned long number;
};

// errno is 0 after a failed dlopen; the loader's text is the only account of what went wrong.
// Format faults first: a missing dependency of a well-formed file also says "cannot open".
constexpr LoaderFailure loaderFailures[] = {
    {"invalid ELF header", badModuleFormatError},
    {"file too short", badModuleFormatError},
    {"wrong ELF class", badModuleFormatError},
    {"undefined symbol", procedureNotFoundError},
    {"cannot open shared object file", moduleNotFoundError},
};

std::string lastLoaderMessage() {
    const char* message = dlerror();
    return message ? message : "";
}

}  // namespace

unsigned long win32ErrorOfLoaderMessage(const std::string& message) {
    for (const auto& failure : loaderFailures) {
        if (message.find(failure.text) != std::string::npos) return failure.number;
    }
    // Any other reason the file cannot serve as a module for this process.
    return moduleNotFoundError;
}

ModuleHandle::ModuleHandle(const std::string& fileName) {
    dlerror();
    handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(win32ErrorCode(win32ErrorOfLoaderMessage(lastLoaderMessage())));
}

ModuleHandle::~ModuleHandle() {
    dlclose(handle);
}

void* ModuleHandle::symbol(const char* exportName) const {
    dlerror();
    void* address = dlsym(handle, exportName);
    if (!address) throw std::runtime_error(win32ErrorCode(procedureNotFoundError));
    return address;
}

void findModuleDependenciesOnPath() {}

}  // namespace DigitalSignature::Gui

#endif

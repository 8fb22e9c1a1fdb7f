#include "platform/OpenFile.h"

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

namespace DigitalSignature::Gui {

namespace {

// The shell's handlers may be COM objects, and ShellExecuteW wants COM set up on the calling thread
// (single-threaded, without OLE1 DDE); the request threads have not. Undone when the call is over, if
// this set it up.
class ComForTheShell {
public:
    ComForTheShell() {
        const HRESULT result = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        // S_FALSE: already set up this way on this thread, which still counts one more use.
        initialized = result == S_OK || result == S_FALSE;
    }
    ~ComForTheShell() {
        if (initialized) ::CoUninitialize();
    }
    ComForTheShell(const ComForTheShell&) = delete;
    ComForTheShell& operator=(const ComForTheShell&) = delete;

private:
    bool initialized = false;
};

}  // namespace

void openAsCertificate(const std::string& path) {
    // The shell picks the program by the ".cer" extension, never by the content.
    std::wstring widePath;
    Poco::UnicodeConverter::toUTF16(path, widePath);
    const ComForTheShell com;
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, nullptr, widePath.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(result) <= 32) throw Poco::SystemException("VIEWER_NOT_STARTED");
}

}  // namespace DigitalSignature::Gui

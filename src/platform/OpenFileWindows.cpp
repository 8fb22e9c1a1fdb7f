#include "platform/OpenFile.h"

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <shellapi.h>

namespace DigitalSignature::Gui {

void openAsCertificate(const std::string& path) {
    // The shell picks the program by the ".cer" extension, never by the content.
    std::wstring widePath;
    Poco::UnicodeConverter::toUTF16(path, widePath);
    const HINSTANCE result =
        ::ShellExecuteW(nullptr, nullptr, widePath.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    if (reinterpret_cast<INT_PTR>(result) <= 32) throw Poco::SystemException("VIEWER_NOT_STARTED");
}

}  // namespace DigitalSignature::Gui

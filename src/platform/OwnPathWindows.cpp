/*
 * Asks Windows for the running program's full path, converts it to UTF-8 and cuts off the file
 * name.
 */
#include "platform/OwnPath.h"

#include <Poco/Exception.h>
#include <Poco/UnicodeConverter.h>

#include <windows.h>

#include <vector>

namespace DigitalSignature::Gui {

std::string ownExecutableFolder() {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) throw Poco::SystemException("cannot find own executable");
        // A truncated path returns the buffer size, not 0; a complete one returns its length
        // without the terminator, which is smaller.
        if (length < buffer.size()) {
            std::string path;
            Poco::UnicodeConverter::toUTF8(std::wstring(buffer.data(), length), path);
            return path.substr(0, path.find_last_of("\\/"));
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace DigitalSignature::Gui

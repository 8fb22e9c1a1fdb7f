/*
 * Resolves the /proc/self/exe link and cuts the file name off the result.
 */
#include "platform/OwnPath.h"

#include <Poco/Exception.h>

#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <vector>

namespace DigitalSignature::Gui {

std::string ownExecutableFolder() {
    std::vector<char> buffer(4096);
    while (true) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) throw Poco::SystemException("cannot find own executable", std::strerror(errno));
        // readlink truncates without an error, so a full buffer may hold a cut path.
        if (static_cast<size_t>(length) < buffer.size()) {
            const std::string path(buffer.data(), static_cast<size_t>(length));
            const size_t slash = path.rfind('/');
            // For "/agent" the slash is at 0, and substr would give an empty folder.
            return slash == 0 ? "/" : path.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace DigitalSignature::Gui

#include "platform/TempFolder.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vector>

namespace DigitalSignature::Gui {

namespace {

const char namePrefix[] = "varno-imza-";

[[noreturn]] void fileError(int error, const std::string& path) {
    switch (error) {
        case EACCES:
        case EPERM:
            throw Poco::FileAccessDeniedException(path, error);
        case ENOENT:
        case ENOTDIR:
            throw Poco::FileNotFoundException(path, error);
        case EROFS:
            throw Poco::FileReadOnlyException(path, error);
        case ENOSPC:
        case EDQUOT:
            throw Poco::WriteFileException("no space left on device", path, error);
        default:
            throw Poco::CreateFileException(path, error);
    }
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    // Symbolic links are removed as links (FTW_PHYS); nothing outside the folder is touched.
    std::remove(path);
    return 0;
}

}  // namespace

std::string temporaryDirectory() {
    std::string folder = Poco::Path::temp();
    if (folder.empty()) folder = "/tmp/";
    if (folder.back() != '/') folder += '/';
    return folder;
}

TemporaryFolder::TemporaryFolder() {
    std::string name = temporaryDirectory() + namePrefix + "XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // mkdtemp picks an unguessable name, creates it exclusively and with mode 0700.
    if (!::mkdtemp(buffer.data())) fileError(errno, name);
    folder = buffer.data();
}

TemporaryFolder::~TemporaryFolder() {
    ::nftw(folder.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TemporaryFolder::filePath(const std::string& name) const {
    return folder + "/" + name;
}

std::string writeKeptTemporaryFile(const std::string& bytes, const std::string& extension) {
    const std::string suffix = "." + extension;
    std::string name = temporaryDirectory() + namePrefix + "XXXXXX" + suffix;
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    // Exclusive creation with mode 0600 under an unguessable name: nobody can plant or read it first.
    const int fd = ::mkstemps(buffer.data(), static_cast<int>(suffix.size()));
    if (fd < 0) fileError(errno, name);
    const std::string path = buffer.data();
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            fileError(error, path);
        }
        written += static_cast<size_t>(count);
    }
    if (::close(fd) != 0) fileError(errno, path);
    return path;
}

}  // namespace DigitalSignature::Gui

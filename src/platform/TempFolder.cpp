#include "platform/TempFolder.h"

#include "platform/Descriptor.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <vector>

namespace DigitalSignature::Gui {

namespace {

const char namePrefix[] = "varno-imza-";

enum class FileStep { create, write, read };

// The system's text for the error, in English whatever the user's locale, first letter in lower case:
// "no space left on device". Codes must not change with the desktop's language.
std::string reasonOf(int error) {
    static const locale_t plain = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string reason = plain != static_cast<locale_t>(nullptr) ? ::strerror_l(error, plain)
                                                                 : "error " + std::to_string(error);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

[[noreturn]] void fileError(int error, const std::string& path, FileStep step) {
    const std::string reason = reasonOf(error);
    switch (error) {
        case EACCES:
        case EPERM:
            throw Poco::FileAccessDeniedException(reason, path, error);
        case ENOENT:
        case ENOTDIR:
            throw Poco::FileNotFoundException(reason, path, error);
        case EROFS:
            throw Poco::FileReadOnlyException(reason, path, error);
        default:
            break;
    }
    if (step == FileStep::read) throw Poco::ReadFileException(reason, path, error);
    if (step == FileStep::write || error == ENOSPC || error == EDQUOT) {
        throw Poco::WriteFileException(reason, path, error);
    }
    throw Poco::CreateFileException(reason, path, error);
}

// An open folder listing; closing it closes the descriptor it was opened from.
class Listing {
public:
    // Takes `fd` over, on failure too.
    explicit Listing(int fd) : folder(fd >= 0 ? ::fdopendir(fd) : nullptr) {
        if (folder == nullptr && fd >= 0) ::close(fd);
    }
    ~Listing() {
        if (folder != nullptr) ::closedir(folder);
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    DIR* get() const { return folder; }

private:
    DIR* folder;
};

// 0, or the errno of the failed write.
int writeAll(int fd, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<size_t>(count);
    }
    return 0;
}

// Writes into a file that `fd` holds open at `path`; on failure the file goes and the error is raised.
void fillOrRemove(Descriptor& file, const std::string& path, const std::string& bytes) {
    int error = writeAll(file.get(), bytes);
    const int closeError = file.closeChecked();
    if (error == 0) error = closeError;
    if (error != 0) {
        // A partial file would keep the disk full and hold half of what it should.
        ::unlink(path.c_str());
        fileError(error, path, FileStep::write);
    }
}

std::vector<char> templateOf(const std::string& name) {
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    return buffer;
}

// "<temporary directory>varno-imza-<pid>-XXXXXX"
std::string ownNameTemplate() {
    return temporaryDirectory() + namePrefix + std::to_string(::getpid()) + "-XXXXXX";
}

// Removes the entry `name` of the folder open as `parent`, a whole tree when it is a folder. Works
// relative to open folders and never follows a symbolic link, so nothing outside the tree is reached.
void removeEntry(int parent, const char* name, int depth) {
    struct stat info {};
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(info.st_mode) && depth < 32) {
        const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            const Listing folder(fd);
            if (folder.get() == nullptr) return;
            while (const dirent* entry = ::readdir(folder.get())) {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
                removeEntry(::dirfd(folder.get()), entry->d_name, depth + 1);
            }
        }
        ::unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(parent, name, 0);
    }
}

// The process number in "varno-imza-<pid>-…", or 0 when the name is not one of ours.
pid_t creatorOf(const char* name) {
    const size_t prefixLength = sizeof namePrefix - 1;
    if (std::strncmp(name, namePrefix, prefixLength) != 0) return 0;
    const char* digits = name + prefixLength;
    long long pid = 0;
    const char* at = digits;
    for (; std::isdigit(static_cast<unsigned char>(*at)) && at - digits < 10; ++at)
        pid = pid * 10 + (*at - '0');
    if (at == digits || *at != '-' || pid <= 0 || pid > 0x7fffffff) return 0;
    return static_cast<pid_t>(pid);
}

bool isRunning(pid_t pid) {
    // EPERM: it runs, under another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

std::string temporaryDirectory() {
    std::string folder = Poco::Path::temp();
    if (folder.empty()) folder = "/tmp/";
    if (folder.back() != '/') folder += '/';
    return folder;
}

TemporaryFolder::TemporaryFolder() {
    const std::string name = ownNameTemplate();
    std::vector<char> buffer = templateOf(name);
    // mkdtemp picks an unguessable name, creates it exclusively and with mode 0700.
    if (!::mkdtemp(buffer.data())) fileError(errno, name, FileStep::create);
    folder = buffer.data();
}

TemporaryFolder::~TemporaryFolder() {
    removeEntry(AT_FDCWD, folder.c_str(), 0);
}

std::string TemporaryFolder::filePath(const std::string& name) const {
    return folder + "/" + name;
}

std::string writeKeptTemporaryFile(const std::string& bytes, const std::string& extension) {
    const std::string suffix = "." + extension;
    const std::string name = ownNameTemplate() + suffix;
    std::vector<char> buffer = templateOf(name);
    // Exclusive creation with mode 0600 under an unguessable name: nobody can plant or read it first.
    Descriptor file(::mkstemps(buffer.data(), static_cast<int>(suffix.size())));
    if (file.get() < 0) fileError(errno, name, FileStep::create);
    const std::string path = buffer.data();
    fillOrRemove(file, path, bytes);
    return path;
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (file.get() < 0) fileError(errno, path, FileStep::create);
    fillOrRemove(file, path, bytes);
}

std::string readFileBytes(const std::string& path) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) fileError(errno, path, FileStep::read);
    std::string bytes;
    struct stat info {};
    // Read straight into the text at its final size; a file that grows meanwhile still reads whole.
    if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode))
        bytes.resize(static_cast<size_t>(info.st_size));
    size_t used = 0;
    char more[65536];
    while (true) {
        const bool full = used == bytes.size();
        const ssize_t count = full ? ::read(file.get(), more, sizeof more)
                                   : ::read(file.get(), bytes.data() + used, bytes.size() - used);
        if (count < 0) {
            if (errno == EINTR) continue;
            fileError(errno, path, FileStep::read);
        }
        if (count == 0) break;
        if (full) {
            bytes.append(more, static_cast<size_t>(count));
            used = bytes.size();
        } else {
            used += static_cast<size_t>(count);
        }
    }
    bytes.resize(used);
    return bytes;
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

int removeLeftoversOfEndedCopies() {
    const std::string folder = temporaryDirectory();
    // Held by a guard: collecting the names below allocates, and may throw, while the folder is open.
    const Listing opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* const listing = opened.get();
    if (listing == nullptr) return 0;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t creator = creatorOf(entry->d_name);
        if (creator == 0 || creator == ::getpid() || isRunning(creator)) continue;
        struct stat info {};
        // Only what this user made: in a shared /tmp another user may pick a name like ours.
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (info.st_uid != ::geteuid()) continue;
        names.emplace_back(entry->d_name);
    }
    int removed = 0;
    for (const auto& name : names) {
        removeEntry(::dirfd(listing), name.c_str(), 0);
        struct stat info {};
        if (::fstatat(::dirfd(listing), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
    }
    return removed;
}

}  // namespace DigitalSignature::Gui

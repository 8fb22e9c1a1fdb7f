#include "platform/TempFolder.h"

#include "platform/Descriptor.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <iterator>
#include <map>
#include <mutex>
#include <utility>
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

const char lockSuffix[] = ".lock";
constexpr int lockSuffixLength = sizeof lockSuffix - 1;

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// How other copies of the agent, in other PID namespaces or on other hosts sharing the folder too, tell
// that this one still uses its entries: a process number alone cannot say, it may be reused or mean
// another process there. In each temporary directory where this process has entries, it holds a lock
// (flock, which network file systems carry between hosts) on "varno-imza-<pid>-<tag>.lock" and names
// the entries "varno-imza-<pid>-<tag>-…". The lock goes with the process however it ends; the file goes
// with the last entry, or is left to the sweep when kept files stay behind.
class OwnerLocks {
public:
    // Counts one more entry about to be made in `directory` and returns the tag to name it with. The lock
    // is taken before the first entry is there, so no sweep ever sees an entry of ours unguarded.
    std::string acquire(const std::string& directory) {
        std::lock_guard<std::mutex> guard(mutex);
        forgetInherited();
        auto found = held.find(directory);
        if (found == held.end()) found = held.emplace(directory, lockIn(directory)).first;
        ++found->second.users;
        return found->second.tag;
    }

    // One entry of `directory`, made under `tag`, is gone; with the last one the lock file goes too. A
    // lock given up meanwhile (giveUpUnused) and taken anew has another tag and is not touched.
    void release(const std::string& directory, const std::string& tag) noexcept {
        std::lock_guard<std::mutex> guard(mutex);
        forgetInherited();
        const auto found = held.find(directory);
        if (found == held.end() || found->second.tag != tag || --found->second.users > 0) return;
        drop(found);
    }

    // Gives up the locks of the directories where none of our entries is left, however many are still
    // counted: a request cut short by the end of the process may have removed its folder and not yet
    // let go of its count.
    void giveUpUnused() noexcept {
        std::lock_guard<std::mutex> guard(mutex);
        forgetInherited();
        for (auto at = held.begin(); at != held.end();) {
            const auto next = std::next(at);
            if (!hasEntries(at->first, namePrefix + std::to_string(owner) + "-" + at->second.tag + "-"))
                drop(at);
            at = next;
        }
    }

    // True for "varno-imza-<pid>-<tag>" of this process. Never tried by the sweep: on file systems where
    // flock is a record lock, opening and closing our own lock file would drop the lock.
    bool isOwn(const std::string& key) {
        std::lock_guard<std::mutex> guard(mutex);
        forgetInherited();
        for (const auto& entry : held) {
            if (key == namePrefix + std::to_string(owner) + "-" + entry.second.tag) return true;
        }
        return false;
    }

private:
    struct Held {
        int fd;
        std::string tag;
        std::string path;
        int users;
    };

    void drop(std::map<std::string, Held>::iterator found) noexcept {
        // Removed while still locked: a sweep that opened it meanwhile finds the name gone and leaves it.
        ::unlink(found->second.path.c_str());
        ::close(found->second.fd);
        held.erase(found);
    }

    // Whether `directory` holds a name starting with `stem`; true when it cannot be read.
    static bool hasEntries(const std::string& directory, const std::string& stem) noexcept {
        DIR* const listing = ::opendir(directory.c_str());
        if (listing == nullptr) return true;
        bool found = false;
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strncmp(entry->d_name, stem.c_str(), stem.size()) == 0) {
                found = true;
                break;
            }
        }
        ::closedir(listing);
        return found;
    }

    // A forked copy is another process: the locks it inherited are its parent's.
    void forgetInherited() {
        if (owner == ::getpid()) return;
        for (const auto& entry : held) ::close(entry.second.fd);
        held.clear();
        owner = ::getpid();
    }

    static Held lockIn(const std::string& directory) {
        const std::string name = directory + namePrefix + std::to_string(::getpid()) + "-XXXXXX" + lockSuffix;
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::vector<char> buffer(name.begin(), name.end());
            buffer.push_back('\0');
            Descriptor file(::mkostemps(buffer.data(), lockSuffixLength, O_CLOEXEC));
            if (file.get() < 0) fileError(errno, name, FileStep::create);
            const std::string path = buffer.data();
            // Between creation and lock a sweep may have taken it for an ended copy's and removed it:
            // then make another.
            if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
            // (A file system without locks: nobody can take it, so our entries there are never swept.)
            struct stat opened {};
            struct stat named {};
            if (::fstat(file.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 ||
                !sameFile(opened, named)) {
                continue;
            }
            const size_t tagStart =
                directory.size() + std::strlen(namePrefix) + std::to_string(::getpid()).size() + 1;
            Held lock{file.get(), path.substr(tagStart, path.size() - tagStart - lockSuffixLength), path, 0};
            file.release();
            return lock;
        }
        fileError(EAGAIN, name, FileStep::create);
    }

    std::mutex mutex;
    pid_t owner = ::getpid();
    std::map<std::string, Held> held;  // by directory
};

// Never destroyed: request threads may still make entries while the process ends.
OwnerLocks& ownerLocks() {
    static auto* const locks = new OwnerLocks;
    return *locks;
}

// The tag in the name of one of our entries, "varno-imza-<pid>-<tag>-…".
std::string tagOf(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const size_t start = name.find('-', std::strlen(namePrefix)) + 1;
    return start == 0 ? std::string() : name.substr(start, name.find('-', start) - start);
}

// The owner's lock of `directory` taken for one more entry, given back when the entry could not be made
// (or, for a folder, once it is gone) unless kept.
class EntryReference {
public:
    explicit EntryReference(std::string directory)
        : directory(std::move(directory)), tag(ownerLocks().acquire(this->directory)) {}
    ~EntryReference() {
        if (!directory.empty()) ownerLocks().release(directory, tag);
    }
    EntryReference(const EntryReference&) = delete;
    EntryReference& operator=(const EntryReference&) = delete;
    void keep() { directory.clear(); }
    // "<directory>varno-imza-<pid>-<tag>-XXXXXX"
    std::string nameTemplate() const {
        return directory + namePrefix + std::to_string(::getpid()) + "-" + tag + "-XXXXXX";
    }

private:
    std::string directory;
    const std::string tag;
};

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

// What a name of the temporary directory says of its maker.
struct EntryName {
    pid_t pid = 0;    // 0: not one of ours
    std::string key;  // "varno-imza-<pid>-<tag>": whose lock guards it; empty for a name without a tag
    bool isLock = false;
};

bool isTag(const char* begin, const char* end) {
    if (begin == end) return false;
    for (const char* at = begin; at != end; ++at) {
        if (!std::isalnum(static_cast<unsigned char>(*at))) return false;
    }
    return true;
}

// "varno-imza-<pid>-<tag>-…" (an entry), "varno-imza-<pid>-<tag>.lock" (its owner's lock) or, as copies
// made them before there were locks, "varno-imza-<pid>-…" with no tag.
EntryName nameOf(const char* name) {
    EntryName result;
    const size_t prefixLength = sizeof namePrefix - 1;
    if (std::strncmp(name, namePrefix, prefixLength) != 0) return result;
    const char* digits = name + prefixLength;
    long long pid = 0;
    const char* at = digits;
    for (; std::isdigit(static_cast<unsigned char>(*at)) && at - digits < 10; ++at)
        pid = pid * 10 + (*at - '0');
    if (at == digits || *at != '-' || pid <= 0 || pid > 0x7fffffff) return result;
    result.pid = static_cast<pid_t>(pid);
    const char* tag = at + 1;
    const char* end = name + std::strlen(name);
    const char* dash = std::strchr(tag, '-');
    if (dash != nullptr && isTag(tag, dash)) {
        result.key.assign(name, dash);
    } else if (end - tag > lockSuffixLength && std::strcmp(end - lockSuffixLength, lockSuffix) == 0 &&
               isTag(tag, end - lockSuffixLength)) {
        result.key.assign(name, end - lockSuffixLength);
        result.isLock = true;
    }
    return result;
}

bool isRunning(pid_t pid) {
    // EPERM: it runs, under another user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The owner named by `key` has ended when its lock file is gone (its entries went with it, or it is
// older than the entries that outlived it) or its lock can be taken; then `lock` holds that lock, so
// that no copy starting meanwhile takes the name over before its entries are gone.
bool ownerEnded(int folder, const std::string& key, Descriptor& lock) {
    const std::string name = key + lockSuffix;
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    Descriptor opened(fd);
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) return false;
    // Held by a running owner, or not lockable on this file system: in either case leave it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Removed (its owner's last entry went) or replaced since we opened it: a later start decides.
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, named)) {
        return false;
    }
    std::swap(lock, opened);
    return true;
}

}  // namespace

std::string temporaryDirectory() {
    std::string folder = Poco::Path::temp();
    if (folder.empty()) folder = "/tmp/";
    if (folder.back() != '/') folder += '/';
    return folder;
}

TemporaryFolder::TemporaryFolder() {
    EntryReference reference(temporaryDirectory());
    const std::string name = reference.nameTemplate();
    std::vector<char> buffer = templateOf(name);
    // mkdtemp picks an unguessable name, creates it exclusively and with mode 0700.
    if (!::mkdtemp(buffer.data())) fileError(errno, name, FileStep::create);
    folder = buffer.data();
    reference.keep();
}

TemporaryFolder::~TemporaryFolder() {
    removeEntry(AT_FDCWD, folder.c_str(), 0);
    ownerLocks().release(folder.substr(0, folder.rfind('/') + 1), tagOf(folder));
}

std::string TemporaryFolder::filePath(const std::string& name) const {
    return folder + "/" + name;
}

std::string writeKeptTemporaryFile(const std::string& bytes, const std::string& extension) {
    const std::string suffix = "." + extension;
    // Kept for the rest of our life, so our lock stays with it; only a failed write gives it back.
    EntryReference reference(temporaryDirectory());
    const std::string name = reference.nameTemplate() + suffix;
    std::vector<char> buffer = templateOf(name);
    // Exclusive creation with mode 0600 under an unguessable name: nobody can plant or read it first.
    Descriptor file(::mkstemps(buffer.data(), static_cast<int>(suffix.size())));
    if (file.get() < 0) fileError(errno, name, FileStep::create);
    const std::string path = buffer.data();
    fillOrRemove(file, path, bytes);
    reference.keep();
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

void giveUpOwnLocksWithoutEntries() {
    ownerLocks().giveUpUnused();
}

int removeLeftoversOfEndedCopies() {
    const std::string folder = temporaryDirectory();
    // Held by a guard: collecting the names below allocates, and may throw, while the folder is open.
    const Listing opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* const listing = opened.get();
    if (listing == nullptr) return 0;
    const int folderFd = ::dirfd(listing);
    std::vector<std::pair<std::string, EntryName>> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        EntryName name = nameOf(entry->d_name);
        if (name.pid == 0) continue;
        struct stat info {};
        // Only what this user made: in a shared /tmp another user may pick a name like ours.
        if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (info.st_uid != ::geteuid()) continue;
        candidates.emplace_back(entry->d_name, std::move(name));
    }
    // Each owner is asked once; the locks of ended ones are held until their entries are gone.
    std::map<std::string, Descriptor> ended;
    std::map<std::string, bool> asked;
    for (const auto& [name, owner] : candidates) {
        if (owner.key.empty() || asked.count(owner.key) != 0) continue;
        Descriptor lock(-1);
        asked[owner.key] = !ownerLocks().isOwn(owner.key) && ownerEnded(folderFd, owner.key, lock);
        if (asked[owner.key]) ended.emplace(owner.key, std::move(lock));
    }
    int removed = 0;
    for (const auto& [name, owner] : candidates) {
        const bool gone = owner.key.empty()
                              // Made before there were locks: only the process number tells.
                              ? owner.pid != ::getpid() && !isRunning(owner.pid)
                              : ended.count(owner.key) != 0 && !owner.isLock;
        if (!gone) continue;
        removeEntry(folderFd, name.c_str(), 0);
        struct stat info {};
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
    }
    // The lock files last, while still locked; then the locks go with the descriptors.
    for (const auto& [key, lock] : ended) {
        if (lock.get() >= 0) ::unlinkat(folderFd, (key + lockSuffix).c_str(), 0);
    }
    return removed;
}

}  // namespace DigitalSignature::Gui

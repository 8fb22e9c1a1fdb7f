/*
 * Keeps the agent's temporary files and folders on Windows and clears away those that ended
 * processes left behind. Each name made here carries the number of the process that made it, and
 * that number is the link between the two halves: the creating functions write it, and the sweep
 * parses it back and asks the system whether that process still runs. No other state is shared, so
 * the name format and its parser must change together.
 */
#include "platform/TempFolder.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/UUIDGenerator.h>

#include <windows.h>

#include <cctype>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

namespace {

const char namePrefix[] = "varno-imza-";

// "<temporary directory>varno-imza-<pid>-<random>"
std::string ownName() {
    return temporaryDirectory() + namePrefix + std::to_string(::GetCurrentProcessId()) + "-" +
           Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
}

// Returns 0 for a name that is not ours, which is why a parsed 0 is rejected too.
// "varno-imza-4312-ab" gives 4312. At most ten digits are read, so the sum cannot overflow; an
// eleventh digit then stands where the dash must be and the name is refused.
unsigned long creatorOf(const std::string& name) {
    const size_t prefixLength = sizeof namePrefix - 1;
    if (name.compare(0, prefixLength, namePrefix) != 0) return 0;
    size_t at = prefixLength;
    unsigned long long pid = 0;
    for (; at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) && at - prefixLength < 10;
         ++at) {
        pid = pid * 10 + static_cast<unsigned>(name[at] - '0');
    }
    if (at == prefixLength || at >= name.size() || name[at] != '-' || pid == 0 || pid > 0xffffffffULL)
        return 0;
    return static_cast<unsigned long>(pid);
}

bool isRunning(unsigned long pid) {
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    // Only an invalid parameter means that no such process exists. Other failures, such as denied
    // access, count as running, so its entries stay.
    if (process == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;
    // A process object can outlive its process while someone holds a handle, so opening it proves
    // nothing; it is signalled once the process has ended.
    const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return running;
}

}  // namespace

std::string temporaryDirectory() {
    return Poco::Path::temp();
}

TemporaryFolder::TemporaryFolder() {
    // The per-user temporary folder is private already; a random name keeps concurrent runs apart.
    const std::string name = ownName();
    Poco::File file(name);
    // False means the folder already existed. Using it would let the destructor delete another
    // owner's files.
    if (!file.createDirectory()) throw Poco::CreateFileException("file exists", name);
    folder = name;
}

TemporaryFolder::~TemporaryFolder() {
    try {
        Poco::File(folder).remove(true);
    } catch (...) {
    }
}

std::string TemporaryFolder::filePath(const std::string& name) const {
    return folder + "\\" + name;
}

std::string writeKeptTemporaryFile(const std::string& bytes, const std::string& extension) {
    const std::string path = ownName() + "." + extension;
    writeFileBytes(path, bytes);
    return path;
}

void writeFileBytes(const std::string& path, const std::string& bytes) {
    Poco::FileOutputStream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes may be written only here, so a full disk can show up first at the close;
    // hence the check follows it.
    out.close();
    if (!out) {
        try {
            Poco::File(path).remove();
        } catch (...) {
        }
        throw Poco::WriteFileException("cannot write the whole file", path);
    }
}

std::string readFileBytes(const std::string& path) {
    Poco::FileInputStream in(path, std::ios::in | std::ios::binary);
    std::string bytes;
    Poco::StreamCopier::copyToString(in, bytes);
    // Reaching the end normally sets the eof and fail bits, so only the bad bit tells of a read
    // error.
    if (in.bad()) throw Poco::ReadFileException("cannot read the whole file", path);
    return bytes;
}

bool isRegularFile(const std::string& path) {
    try {
        Poco::File file(path);
        return file.exists() && file.isFile();
    } catch (...) {
        return false;
    }
}

int removeLeftoversOfEndedCopies() {
    int removed = 0;
    try {
        // Paths are collected first, so nothing is deleted while the directory is being listed.
        std::vector<std::string> stale;
        for (Poco::DirectoryIterator it(temporaryDirectory()), end; it != end; ++it) {
            const unsigned long creator = creatorOf(it.name());
            if (creator != 0 && creator != ::GetCurrentProcessId() && !isRunning(creator)) {
                stale.push_back(it.path().toString());
            }
        }
        for (const auto& path : stale) {
            // An entry that cannot be removed is not counted and does not stop the rest.
            try {
                Poco::File(path).remove(true);
                ++removed;
            } catch (...) {
            }
        }
    } catch (...) {
    }
    return removed;
}

// Entries here are told by their process number alone: there is no lock file to give up.
void giveUpOwnLocksWithoutEntries() {}

}  // namespace DigitalSignature::Gui

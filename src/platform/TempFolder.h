#pragma once

#include <string>

namespace DigitalSignature::Gui {

// Everything the agent puts into the temporary directory is named "varno-imza-<pid>-<tag>-<random>",
// with the number of the process that made it and the tag of the lock it holds there for as long as it
// runs ("varno-imza-<pid>-<tag>.lock"), so that a later copy can tell what an ended copy left behind
// (removeLeftoversOfEndedCopies) without ever touching what a running one still uses, even when that
// one runs in another PID namespace or on another host that shares the directory.

// The user's temporary directory, with a trailing separator.
std::string temporaryDirectory();

// A folder of its own in the temporary directory, with an unguessable name and open to its owner only,
// because the files of a helper run (the document, the certificate) must not be readable or replaceable
// by other users. It goes, with everything in it, when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::string& path() const { return folder; }
    // The path of a file in the folder; the file itself is not created.
    std::string filePath(const std::string& name) const;

private:
    std::string folder;
};

// Writes the bytes into a new file of the temporary directory, named "<our prefix>.<extension>" and
// created exclusively, readable by its owner only, and keeps it. Returns its path. A write that fails
// (a full disk) removes the partial file again. Failures raise the file exceptions of the POCO library
// with the reason and the path as message ("no space left on device: /tmp/…").
std::string writeKeptTemporaryFile(const std::string& bytes, const std::string& extension);

// Whole-file writing (created or truncated) and reading; failures as above.
void writeFileBytes(const std::string& path, const std::string& bytes);
std::string readFileBytes(const std::string& path);
// True when the path names a regular file (symbolic links followed); false for anything else.
bool isRegularFile(const std::string& path);

// Removes the files and folders of the temporary directory that copies of the agent which have ended
// left behind: only entries with our prefix, owned by this user, whose maker's lock can be taken (or
// whose lock file is gone), with that lock file; entries named before there were locks go when their
// process no longer runs. Symbolic links are removed as links, never followed. Returns how many
// entries went, lock files not counted.
int removeLeftoversOfEndedCopies();

// At an orderly end, once no request runs: gives up this process's lock in every temporary directory
// where none of its entries is left, so that nothing of ours stays behind. A request cut short may have
// removed its folder without yet letting go of the lock; kept files (a shown certificate) keep theirs.
void giveUpOwnLocksWithoutEntries();

}  // namespace DigitalSignature::Gui

#include "Files.h"

#include "platform/TempFolder.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace DigitalSignature::Gui;

namespace {

pid_t endedPid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// The lock of another copy of the agent, which may run in another PID namespace or on another host: a
// descriptor of its own on the lock file, so that a flock by the sweep conflicts with it as it would
// with that copy's.
class OtherCopysLock {
public:
    OtherCopysLock(const std::string& path, bool held)
        : fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (held) {
            EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        }
    }
    ~OtherCopysLock() { end(); }
    OtherCopysLock(const OtherCopysLock&) = delete;
    OtherCopysLock& operator=(const OtherCopysLock&) = delete;
    // The copy ends, whichever way: its lock goes with it.
    void end() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

enum class Owner { running, ended, lockFileGone, untagged };

struct Case {
    const char* title;
    pid_t pid;
    Owner owner;
    bool removed;
};

// Entries as a copy makes them: a folder with the helper's files and a kept certificate file.
std::vector<std::string> makeEntries(const std::string& temp, const std::string& stem) {
    const std::vector<std::string> names = {stem + "-Ab12Cd", stem + "-Xy34Zw.cer"};
    Poco::File(temp + "/" + names[0] + "/deep").createDirectories();
    Testing::writeFile(temp + "/" + names[0] + "/deep/document", "belge");
    Testing::writeFile(temp + "/" + names[1], "MIIB");
    return names;
}

// Whether a copy still runs is told by its lock, never by whether its process number runs here: the
// number may belong to another process of this namespace, or to this one, while the copy runs
// elsewhere.
TEST(LeftoverSweep, RemovesOnlyWhatCopiesWhoseLockIsFreeLeft) {
    Testing::TestFolder temp;
    const Testing::ScopedVariable tmpdir("TMPDIR", temp.path);
    const pid_t ended = endedPid();
    const Case cases[] = {
        {"a copy running elsewhere whose number has ended here", ended, Owner::running, false},
        {"a copy running elsewhere under our number", ::getpid(), Owner::running, false},
        {"a copy running elsewhere under a number that runs here", ::getppid(), Owner::running, false},
        {"an ended copy whose number now runs here", ::getppid(), Owner::ended, true},
        {"an ended copy under our number", ::getpid(), Owner::ended, true},
        {"an ended copy whose number has ended here too", ended, Owner::ended, true},
        {"an ended copy whose lock file was removed", ::getppid(), Owner::lockFileGone, true},
        {"a copy from before the locks whose number has ended", ended, Owner::untagged, true},
        {"a copy from before the locks whose number runs", ::getppid(), Owner::untagged, false},
    };
    // This process's own entries, made as the agent makes them, with its own lock.
    const TemporaryFolder ownFolder;
    const std::string ownFile = writeKeptTemporaryFile("MIIB", "cer");

    std::vector<std::unique_ptr<OtherCopysLock>> locks;
    std::vector<std::vector<std::string>> entries;
    std::vector<std::string> lockFiles;
    int tag = 0;
    for (const Case& c : cases) {
        // Copies from before the locks named their entries "varno-imza-<pid>-Ab12Cd", without a tag.
        const std::string stem = "varno-imza-" + std::to_string(c.pid) +
                                 (c.owner == Owner::untagged ? "" : "-Tag" + std::to_string(100 + tag++));
        entries.push_back(makeEntries(temp.path, stem));
        const bool hasLockFile = c.owner == Owner::running || c.owner == Owner::ended;
        lockFiles.push_back(hasLockFile ? stem + ".lock" : "");
        if (hasLockFile) {
            locks.push_back(
                std::make_unique<OtherCopysLock>(temp.file(stem + ".lock"), c.owner == Owner::running));
        }
    }

    int expectedRemoved = 0;
    for (const Case& c : cases) expectedRemoved += c.removed ? 2 : 0;
    EXPECT_EQ(removeLeftoversOfEndedCopies(), expectedRemoved);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].title);
        for (const auto& name : entries[i])
            EXPECT_NE(Poco::File(temp.file(name)).exists(), cases[i].removed) << name;
        if (!lockFiles[i].empty()) {
            EXPECT_NE(Poco::File(temp.file(lockFiles[i])).exists(), cases[i].removed);
        }
    }
    EXPECT_TRUE(Poco::File(ownFolder.path()).exists());
    EXPECT_TRUE(Poco::File(ownFile).exists());

    // The other copies end: now what they left goes, with their lock files; ours stays.
    locks.clear();
    removeLeftoversOfEndedCopies();
    std::vector<std::string> left = Testing::entriesOf(temp.path);
    std::sort(left.begin(), left.end());
    const std::string ownStem =
        ownFile.substr(temp.path.size() + 1, ownFile.size() - temp.path.size() - 1 - 11);
    std::vector<std::string> expected = {
        Poco::Path(ownFolder.path()).getFileName(), ownFile.substr(temp.path.size() + 1), ownStem + ".lock",
        // The untagged copy whose number runs here: only the number can tell, and it says it runs.
        entries.back()[0], entries.back()[1]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// At an orderly end, a lock whose entries are all gone is given up even while an entry is still counted
// (a request cut short between removing its folder and letting go); a kept file keeps it. A lock taken
// anew afterwards is not given up by the late count of the old one.
TEST(OwnLocks, OrderlyEndGivesUpALockWhoseEntriesAreGone) {
    Testing::TestFolder temp;
    const Testing::ScopedVariable tmpdir("TMPDIR", temp.path);
    const auto ours = [&] {
        std::vector<std::string> names;
        for (const auto& name : Testing::entriesOf(temp.path)) {
            if (name.rfind("varno-imza-", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto locks = [&] {
        std::vector<std::string> names;
        for (const auto& name : ours()) {
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) names.push_back(name);
        }
        return names;
    };

    auto cutShort = std::make_unique<TemporaryFolder>();
    giveUpOwnLocksWithoutEntries();
    EXPECT_EQ(locks().size(), 1u) << "given up while its folder is there";

    Poco::File(cutShort->path()).remove(true);
    giveUpOwnLocksWithoutEntries();
    EXPECT_EQ(ours(), std::vector<std::string>{});

    auto later = std::make_unique<TemporaryFolder>();
    const std::vector<std::string> laterLock = locks();
    ASSERT_EQ(laterLock.size(), 1u);
    cutShort.reset();
    EXPECT_EQ(locks(), laterLock) << "the old count let go of the new lock";
    later.reset();
    EXPECT_EQ(ours(), std::vector<std::string>{});

    const std::string shown = writeKeptTemporaryFile("MIIB", "cer");
    giveUpOwnLocksWithoutEntries();
    EXPECT_TRUE(Poco::File(shown).exists());
    EXPECT_EQ(locks().size(), 1u) << "a shown certificate lost its lock while its copy runs";
}

}  // namespace

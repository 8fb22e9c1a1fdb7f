/*
 * Shows certificates through CertificateViewer on a made-up desktop and checks which program got
 * which file. Most tests fork a child that activates the desktop, points TMPDIR at a test folder
 * and calls show, so this process keeps its own environment. The child answers with its exit
 * status, and the parent then reads from the Desktop what each program received and looks at the
 * files left in the folder. The missing-folder test needs no program and runs in this process,
 * while the failed-write test also passes its findings back through a report file.
 */
#include "Failures.h"
#include "FakeJava.h"
#include "RecordingDesktop.h"

#include "ui/viewer/CertificateViewer.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

using namespace DigitalSignature::Gui;
using RecordingDesktop::Desktop;
using RecordingDesktop::Program;
using Testing::errorOf;

namespace {

// What a page could post as its "certificate": each of these is opened by another program when the file
// is opened by its content.
const std::vector<std::pair<std::string, std::string>> hostileBodies = {
    {"HTML", "<!DOCTYPE html><html><script>fetch('http://127.0.0.1:14100/certificate')</script></html>"},
    {"SVG",
     "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"},
    {"PDF",
     "%PDF-1.4\n1 0 obj << /Type /Catalog /OpenAction << /S /JavaScript /JS (app.alert(1)) >> >>\n"
     "endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"},
    {"script", "#!/bin/sh\ntouch /tmp/varno-imza-test-pwned\n"},
    {"certificate with Windows line endings",
     "-----BEGIN CERTIFICATE-----\r\nMIIBkTCB+wIJAK\r\n"
     "-----END CERTIFICATE-----\r\n"},
    {"empty", ""},
    {"binary", std::string("0\x82\x01\x00\xff\x80", 6)},
};

// A viewer for certificates, and a browser that takes every type a hostile body could be sniffed as.
const std::vector<Program> usualDesktop = {
    {"viewer", {"application/pkix-cert"}},
    {"browser",
     {"text/html", "application/xhtml+xml", "image/svg+xml", "application/pdf", "text/x-shellscript",
      "application/x-shellscript", "application/x-executable", "text/plain", "application/octet-stream"}},
};

// Exit statuses of a child that showed certificates.
constexpr int shown = 0;
// These statuses must stay apart from 99, which runInChild gives when an exception leaves the
// body, and from -1, its answer for a child that did not end normally.
constexpr int notStarted = 1;
constexpr int otherFailure = 2;

// Meant for the child: the environment it changes is never put back. The first text that fails
// ends the loop, so later texts are not shown.
int showAll(const Desktop& desktop, const std::string& temp, const std::vector<std::string>& texts) {
    desktop.activate();
    ::setenv("TMPDIR", temp.c_str(), 1);
    try {
        for (const auto& text : texts) CertificateViewer().show(text);
    } catch (const Poco::SystemException& e) {
        // The message is compared whole, so another system error does not pass for a program that
        // failed to start. Poco's file exceptions do not derive from SystemException and end in
        // the catch-all below.
        return e.message() == "VIEWER_NOT_STARTED" ? notStarted : otherFailure;
    } catch (...) {
        return otherFailure;
    }
    return shown;
}

// Lets two lists be compared whatever their order while still counting duplicates, since programs
// started one after another need not record in that order.
std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    return texts;
}

TEST(Viewer, OpensEveryBodyAsACertificateWhateverItHolds) {
    Desktop desktop(usualDesktop);
    Testing::TestFolder temp;
    std::vector<std::string> texts;
    for (const auto& body : hostileBodies) texts.push_back(body.second);

    ASSERT_EQ(runInChild([&] { return showAll(desktop, temp.path, texts); }), shown);

    EXPECT_EQ(sorted(desktop.received("viewer", texts.size())), sorted(texts));
    // Asked without waiting, because by now the viewer has been checked for all the texts, and a
    // body that went to the browser would be missing there.
    EXPECT_TRUE(desktop.received("browser", 0, std::chrono::milliseconds(0)).empty());
    const auto paths = desktop.pathsGiven("viewer");
    EXPECT_EQ(paths.size(), texts.size());
    for (const auto& path : paths) {
        // Searching backwards from position 0 can match just at the start, so this is a prefix
        // test; the rest of the name differs from file to file.
        EXPECT_EQ(path.rfind(temp.path + "/varno-imza-", 0), 0u) << path;
        EXPECT_EQ(path.substr(path.size() - 4), ".cer") << path;
        struct stat info {};
        // Kept after show returned: the viewer may read it later.
        ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type bits, leaving the permissions: read and write for the
        // owner, nothing for group or others.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(RecordingDesktop::keptEntriesOf(temp.path).size(), texts.size());
}

TEST(Viewer, ProgramIsTheDesktopsChoiceForTheCertificateType) {
    struct Case {
        const char* title;
        std::vector<Program> programs;
        int status;
        std::string receiver;  // empty: nobody
    };
    // The browser stands in three of the cases and must get nothing in each. In the third it is
    // the sole program, and show has to fail rather than fall back to a program that takes plain
    // text or HTML.
    const Case cases[] = {
        {"the certificate type's program",
         {{"viewer", {"application/pkix-cert"}}, {"older", {"application/x-x509-ca-cert"}}, usualDesktop[1]},
         shown,
         "viewer"},
        {"the older type's program when none takes the certificate type",
         {{"older", {"application/x-x509-ca-cert"}}, usualDesktop[1]},
         shown,
         "older"},
        {"no program for certificates", {usualDesktop[1]}, notStarted, ""},
        {"a program that cannot be started", {{"viewer", {"application/pkix-cert"}, false}}, notStarted, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Desktop desktop(c.programs);
        Testing::TestFolder temp;
        // The text looks like HTML, so a choice made by content would lead to the browser and not
        // to the expected receiver.
        EXPECT_EQ(runInChild([&] { return showAll(desktop, temp.path, {"<html>MIIB</html>"}); }), c.status);
        for (const Program& program : c.programs) {
            // An empty receiver equals no program's name, so in the failing cases every program is
            // expected to have received nothing.
            const bool receives = program.name == c.receiver;
            EXPECT_EQ(desktop.received(program.name, receives ? 1 : 0,
                                       std::chrono::milliseconds(receives ? 10000 : 300)),
                      receives ? std::vector<std::string>{"<html>MIIB</html>"} : std::vector<std::string>{})
                << program.name;
        }
        // Shown or not, the written file stays.
        EXPECT_EQ(RecordingDesktop::keptEntriesOf(temp.path).size(), 1u);
    }
}

// The same text is shown twice, so a file name derived from the content alone would collide and
// fail here.
TEST(Viewer, EachShowWritesAFileOfItsOwn) {
    Desktop desktop(usualDesktop);
    Testing::TestFolder temp;
    ASSERT_EQ(runInChild([&] { return showAll(desktop, temp.path, {"A", "A"}); }), shown);
    EXPECT_EQ(desktop.received("viewer", 2), (std::vector<std::string>{"A", "A"}));
    const auto paths = desktop.pathsGiven("viewer");
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_EQ(RecordingDesktop::keptEntriesOf(temp.path).size(), 2u);
}

TEST(Viewer, UnwritableTemporaryDirectoryRaisesAFileErrorWithItsReason) {
    Testing::TestFolder temp;
    // The folder named here is never created, so the file cannot be made in it.
    const Testing::ScopedVariable tmpdir("TMPDIR", temp.file("missing"));
    const std::string message =
        errorOf<Poco::FileNotFoundException>([] { CertificateViewer().show("MIIB"); });
    EXPECT_EQ(message.rfind("no such file or directory: " + temp.file("missing") + "/varno-imza-", 0), 0u)
        << message;
}

// A write that fails part-way (the disk fills up) leaves no partial ".cer" behind, says why, and opens
// nothing. The child reports the error and what the temporary folder held afterwards.
TEST(Viewer, FailedWriteLeavesNoPartialFile) {
    struct Case {
        const char* title;
        std::function<bool(const std::string& folder)> limit;  // false: cannot be set up here
        std::string reason;
    };
    const Case cases[] = {
        {"a file size limit",
         [](const std::string&) {
             ::signal(SIGXFSZ, SIG_IGN);
             // The text is 1 << 20 bytes, so it passes 65536 after a first part could be written.
             // With SIGXFSZ ignored, the write then fails with an error instead of the signal
             // ending the child. The limit cannot harm later cases, as it ends with the child.
             const rlimit small{65536, 65536};
             return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
         },
         "file too large: "},
        {"a full file system (a small tmpfs, needs root)",
         [](const std::string& folder) {
             // The child gets its own mount namespace, and making the mounts private keeps the
             // tmpfs from spreading to the parent's. At 256k it is too small for the 1 MiB text.
             // If any step is refused, the case is reported as one that cannot be set up.
             return ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
         },
         "no space left on device: "},
    };
    constexpr int cannotSetUp = 77;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Desktop desktop(usualDesktop);
        Testing::TestFolder temp;
        // Kept outside the temporary folder, so that it does not count among the entries left
        // there and is not hidden from the parent by the tmpfs, which exists just in the child.
        const std::string report = desktop.root.file("report");
        const int status = runInChild([&] {
            if (!c.limit(temp.path)) return cannotSetUp;
            desktop.activate();
            ::setenv("TMPDIR", temp.path.c_str(), 1);
            const std::string failure = errorOf<Poco::WriteFileException>(
                [] { CertificateViewer().show(std::string(1 << 20, 'M')); });
            // The entries are counted in the child, because in the tmpfs case the parent would see
            // the empty folder beneath the mount.
            Testing::writeFile(
                report, failure + "\n" + std::to_string(Testing::entriesOf(temp.path).size()) + " left");
            return 0;
        });
        // Leaves out this one case; GTEST_SKIP would return from the whole test and drop the cases
        // after it.
        if (status == cannotSetUp) {
            std::cout << "[  SKIPPED ] " << c.title << ": cannot be set up here\n";
            continue;
        }
        ASSERT_EQ(status, 0);
        const auto lines = Testing::lines(Testing::readFile(report));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind(c.reason + temp.path + "/varno-imza-", 0), 0u) << lines[0];
        EXPECT_EQ(lines[0].substr(lines[0].size() - 4), ".cer");
        EXPECT_EQ(lines[1], "0 left");
        EXPECT_TRUE(desktop.received("viewer", 0, std::chrono::milliseconds(300)).empty());
    }
}

}  // namespace

#include "FakeJava.h"

#include "ui/viewer/CertificateViewer.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <string>

using namespace DigitalSignature::Gui;

namespace {

// A recording `xdg-open` first on PATH and a temporary directory of the test's own.
class Viewer : public testing::Test {
protected:
    void SetUp() override {
        originalPath = std::getenv("PATH") ? std::getenv("PATH") : "";
        const char* tmp = std::getenv("TMPDIR");
        hadTmp = tmp != nullptr;
        if (tmp) originalTmp = tmp;
        ::setenv("TMPDIR", temp.path.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", originalPath.c_str(), 1);
        if (hadTmp) {
            ::setenv("TMPDIR", originalTmp.c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    void installOpener(int status) {
        FakeJava::writeFile(bin.file("xdg-open"),
                            "#!/bin/bash\nprintf '%s\\n' \"$@\" >> '" + record.file("arguments") +
                                "'\ncp \"$1\" '" + record.file("opened") + "'\nexit " +
                                std::to_string(status) + "\n",
                            true);
        ::setenv("PATH", (bin.path + ":" + originalPath).c_str(), 1);
    }

    std::vector<std::string> opened() const {
        return FakeJava::lines(FakeJava::readFile(record.file("arguments")));
    }

    FakeJava::Folder temp;
    FakeJava::Folder bin;
    FakeJava::Folder record;
    std::string originalPath;
    std::string originalTmp;
    bool hadTmp = false;
};

TEST_F(Viewer, HandsTheExactBytesToTheOpenerAndKeepsTheFile) {
    installOpener(0);
    for (const std::string& certificate :
         {std::string("MIIBkTCB+wIJAK"), std::string("-----BEGIN CERTIFICATE-----\r\nMIIB\r\n"),
          std::string(), std::string("\0\xff\x80", 3)}) {
        FakeJava::writeFile(record.file("arguments"), "");
        CertificateViewer().show(certificate);
        const auto arguments = opened();
        ASSERT_EQ(arguments.size(), 1u);
        const std::string& path = arguments[0];
        EXPECT_EQ(path.rfind(temp.path + "/", 0), 0u) << path;
        EXPECT_EQ(path.substr(path.size() - 4), ".cer");
        EXPECT_EQ(FakeJava::readFile(record.file("opened")), certificate);
        EXPECT_EQ(FakeJava::readFile(path), certificate);  // kept after show returned
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(Viewer, EachShowWritesAFileOfItsOwn) {
    installOpener(0);
    CertificateViewer().show("A");
    CertificateViewer().show("A");
    const auto arguments = opened();
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_NE(arguments[0], arguments[1]);
    EXPECT_EQ(FakeJava::Folder::entriesOf(temp.path).size(), 2u);
}

TEST_F(Viewer, RefusalGivesViewerNotStarted) {
    for (const bool present : {true, false}) {
        if (present) {
            installOpener(3);
        } else {
            ::setenv("PATH", bin.path.c_str(), 1);
            Poco::File(bin.file("xdg-open")).remove();
        }
        try {
            CertificateViewer().show("MIIB");
            FAIL() << "no exception";
        } catch (const Poco::SystemException& e) {
            EXPECT_EQ(e.message(), "VIEWER_NOT_STARTED");
        }
    }
    EXPECT_EQ(FakeJava::Folder::entriesOf(temp.path).size(), 2u);  // the files stay
}

TEST_F(Viewer, UnwritableTemporaryDirectoryRaisesAFileError) {
    installOpener(0);
    ::setenv("TMPDIR", temp.file("missing").c_str(), 1);
    EXPECT_THROW(CertificateViewer().show("MIIB"), Poco::FileException);
    EXPECT_FALSE(Poco::File(record.file("arguments")).exists());
}

}  // namespace

#pragma once

// A stand-in `java` for tests: a bash script placed first on PATH that answers "-version" with a
// chosen banner and exit status, and for a helper run records its arguments and input files and then
// does what the test wrote for it.

#include "Files.h"

#include <Poco/File.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace FakeJava {

using DigitalSignature::Gui::Testing::lines;
using DigitalSignature::Gui::Testing::readFile;
using DigitalSignature::Gui::Testing::TestFolder;
using DigitalSignature::Gui::Testing::writeFile;

inline const char* openJdk17 =
    "openjdk version \"17.0.15\" 2025-04-15\n"
    "OpenJDK Runtime Environment (build 17.0.15+6-Debian-1deb12u1)\n"
    "OpenJDK 64-Bit Server VM (build 17.0.15+6-Debian-1deb12u1, mixed mode, sharing)\n";

inline const char* oracle8Client32 =
    "java version \"1.8.0_281\"\n"
    "Java(TM) SE Runtime Environment (build 1.8.0_281-b09)\n"
    "Java HotSpot(TM) Client VM (build 25.281-b09, mixed mode)\n";

// Installs the script as `java` in its own folder and puts that folder first on PATH (or alone, so
// that no java is found at all).
class Installation {
public:
    Installation() : originalPath(std::getenv("PATH") ? std::getenv("PATH") : "") {}
    ~Installation() { ::setenv("PATH", originalPath.c_str(), 1); }

    // runBody: bash run for everything except "-version"; the variables IN, CERT, TAG, OUT, DATA hold the
    // paths given with -i, -r, -t, -o, -m, and RECORD names the folder where the run is recorded.
    void install(const std::string& banner, int versionStatus, const std::string& runBody) {
        writeFile(bin.file("banner"), banner);
        std::string script =
            "#!/bin/bash\n"
            "RECORD='" +
            record.path +
            "'\n"
            "if [ \"$1\" = -version ]; then echo >> \"$RECORD/version-calls\"; cat '" +
            bin.file("banner") + "' >&2; exit " + std::to_string(versionStatus) +
            "; fi\n"
            "printf '%s\\n' \"$@\" > \"$RECORD/arguments\"\n"
            "while [ $# -gt 0 ]; do case \"$1\" in\n"
            "  -i) IN=\"$2\"; shift;; -r) CERT=\"$2\"; shift;; -t) TAG=\"$2\"; shift;;\n"
            "  -o) OUT=\"$2\"; shift;; -m) DATA=\"$2\"; shift;; esac; shift; done\n"
            "[ -n \"$IN\" ] && cp \"$IN\" \"$RECORD/document\"\n"
            "[ -n \"$CERT\" ] && cp \"$CERT\" \"$RECORD/certificate\"\n"
            "[ -n \"$TAG\" ] && cp \"$TAG\" \"$RECORD/tag\"\n"
            "stat -c %a \"$(dirname \"$OUT\")\" > \"$RECORD/folder-mode\"\n" +
            runBody + "\n";
        writeFile(bin.file("java"), script, true);
        ::setenv("PATH", (bin.path + ":" + originalPath).c_str(), 1);
    }

    void removeJava() { ::setenv("PATH", bin.path.c_str(), 1); }

    bool ran() const { return Poco::File(record.file("arguments")).exists(); }
    bool checkedVersion() const { return Poco::File(record.file("version-calls")).exists(); }
    std::vector<std::string> arguments() const { return lines(readFile(record.file("arguments"))); }
    std::string recorded(const std::string& name) const { return readFile(record.file(name)); }

    TestFolder bin;
    TestFolder record;

private:
    std::string originalPath;
};

}  // namespace FakeJava

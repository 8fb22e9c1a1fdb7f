#pragma once

// A private desktop for the certificate viewer: XDG folders of its own (programs, mimeapps.list, and the
// system's MIME database but none of its programs), where recording programs are registered for chosen
// MIME types. A recording program copies the file it is given into a folder named after it.
//
// GIO reads these folders once per process, at its first use; a test that needs another registration
// runs the viewer in a child process of its own (runInChild of InChild.h).

#include "FakeJava.h"
#include "InChild.h"
#include "Waiting.h"

#include <Poco/File.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace RecordingDesktop {

namespace Testing = DigitalSignature::Gui::Testing;

struct Program {
    std::string name;
    std::vector<std::string> types;
    // false: registered, but its command is missing, so the desktop cannot start it.
    bool startable = true;
};

class Desktop {
public:
    explicit Desktop(const std::vector<Program>& programs) {
        for (const char* folder : {"data/applications", "config", "system", "bin", "record"}) {
            Poco::File(root.file(folder)).createDirectories();
        }
        // The MIME database (aliases, parents) without the system's programs.
        ::symlink("/usr/share/mime", root.file("system/mime").c_str());
        std::string defaults = "[Default Applications]\n";
        for (const Program& program : programs) {
            const std::string command = root.file("bin/" + program.name);
            Poco::File(root.file("record/" + program.name)).createDirectories();
            if (program.startable) {
                // The name appears only when the copy is whole.
                Testing::writeFile(
                    command,
                    "#!/bin/sh\nout='" + root.file("record/" + program.name) +
                        "'\ncp \"$1\" \"$out/.$$\" && printf '%s' \"$1\" > \"$out/.$$.path\" && "
                        "mv \"$out/.$$.path\" \"$out/$$.path\" && mv \"$out/.$$\" \"$out/$$\"\n",
                    true);
            }
            std::string types;
            for (const auto& type : program.types) {
                types += type + ";";
                defaults += type + "=varno-test-" + program.name + ".desktop\n";
            }
            Testing::writeFile(root.file("data/applications/varno-test-" + program.name + ".desktop"),
                               "[Desktop Entry]\nType=Application\nName=" + program.name + "\nExec='" +
                                   command + "' %f\nMimeType=" + types + "\nNoDisplay=true\n");
        }
        Testing::writeFile(root.file("config/mimeapps.list"), defaults);
    }

    // Points this process's XDG variables at the desktop; call before GIO is first used.
    void activate() const {
        ::setenv("XDG_DATA_HOME", root.file("data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", root.file("config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", root.file("system").c_str(), 1);
        // Launching asks the session bus to announce the program; without one, GIO must not start one.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    }

    // What the program received: the contents of the files it was given, once `count` have arrived or
    // the time is up.
    std::vector<std::string> received(const std::string& program, size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        Testing::waitUntil([&] { return copiesOf(program).size() >= count; }, limit);
        std::vector<std::string> contents;
        for (const auto& copy : copiesOf(program)) contents.push_back(Testing::readFile(copy));
        return contents;
    }

    // The paths the program was given.
    std::vector<std::string> pathsGiven(const std::string& program) const {
        std::vector<std::string> paths;
        for (const auto& copy : copiesOf(program)) paths.push_back(Testing::readFile(copy + ".path"));
        return paths;
    }

    // Removes the program's command, so that the desktop fails to start it from now on.
    void breakProgram(const std::string& program) const { Poco::File(root.file("bin/" + program)).remove(); }

    Testing::TestFolder root;

private:
    std::vector<std::string> copiesOf(const std::string& program) const {
        std::vector<std::string> copies;
        const std::string folder = root.file("record/" + program);
        for (const auto& name : Testing::entriesOf(folder)) {
            if (name[0] != '.' && name.find(".path") == std::string::npos)
                copies.push_back(folder + "/" + name);
        }
        return copies;
    }
};

// What shows left in `folder`: every entry but the lock file by which the agent marks its entries
// as still in use ("varno-imza-<pid>-<tag>.lock").
inline std::vector<std::string> keptEntriesOf(const std::string& folder) {
    std::vector<std::string> kept;
    for (const auto& name : Testing::entriesOf(folder)) {
        const bool lock = name.rfind("varno-imza-", 0) == 0 && name.size() > 5 &&
                          name.compare(name.size() - 5, 5, ".lock") == 0;
        if (!lock) kept.push_back(name);
    }
    return kept;
}

}  // namespace RecordingDesktop

// Test entry for tests that add modules while they run. The loader reads LD_LIBRARY_PATH only at
// process start, so this process makes a private module folder, puts it first on the path and runs
// itself again; the tests find the folder in VARNO_TEST_MODULE_FOLDER.

#include "Files.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (std::getenv("VARNO_TEST_MODULE_FOLDER")) {
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    }
    const DigitalSignature::Gui::Testing::TestFolder folder;
    const char* previous = std::getenv("LD_LIBRARY_PATH");
    const std::string path = folder.path + (previous && *previous ? std::string(":") + previous : "");
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    setenv("VARNO_TEST_MODULE_FOLDER", folder.path.c_str(), 1);

    const pid_t child = fork();
    if (child == 0) {
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0) return 1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

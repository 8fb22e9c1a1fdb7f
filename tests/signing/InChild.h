#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

// Runs `body` in a forked child of this (single-threaded) test process and returns its exit status, or
// -1 when it did not end normally. Limits set and libraries started in the child stay there; the child
// never returns into the test.
inline int runInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 99;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

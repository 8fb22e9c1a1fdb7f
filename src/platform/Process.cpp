#include "platform/Process.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <utility>

extern char** environ;

namespace DigitalSignature::Gui {

namespace {

[[noreturn]] void cannotLaunch(const std::string& name) {
    // The same text that the process library gives on Windows when CreateProcess fails.
    throw Poco::SystemException("Cannot launch process", name);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() { close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd = other.fd;
            other.fd = -1;
        }
        return *this;
    }

    int get() const { return fd; }
    void close() noexcept {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

struct Pipe {
    Descriptor readEnd;
    Descriptor writeEnd;
};

void openPipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec, so that other children started meanwhile never hold our write ends open.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Poco::SystemException("cannot create pipe", std::strerror(errno));
    pipe.readEnd = Descriptor(fds[0]);
    pipe.writeEnd = Descriptor(fds[1]);
}

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions; }

private:
    posix_spawn_file_actions_t actions;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes);
        // The child starts with default signal handling and nothing blocked, whatever our threads set.
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigmask(&attributes, &none);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes; }

private:
    posix_spawnattr_t attributes;
};

// Owns a started child: reaps it when it goes, so no zombie is left on any path.
class Child {
public:
    explicit Child(pid_t pid) : pid(pid) {}
    ~Child() {
        if (pid > 0) {
            try {
                wait();
            } catch (...) {
            }
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int wait() {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) throw Poco::SystemException("cannot wait for process", std::strerror(errno));
        }
        pid = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return -1;
    }

private:
    pid_t pid;
};

std::vector<char*> argumentVector(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

pid_t spawn(const std::string& name, const std::vector<std::string>& arguments, SpawnActions& actions) {
    const std::string path = findProgram(name);
    if (path.empty()) cannotLaunch(name);
    SpawnAttributes attributes;
    auto argv = argumentVector(name, arguments);
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv.data(), environ) != 0) {
        cannotLaunch(name);
    }
    return pid;
}

// Reads both pipes until both report their end; poll wakes us for whichever has data.
void drain(Descriptor& out, Descriptor& err, std::string* outText, std::string& errText) {
    char buffer[65536];
    Descriptor* ends[2] = {&out, &err};
    std::string* texts[2] = {outText, &errText};
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2];
        for (int i = 0; i < 2; ++i) fds[i] = pollfd{ends[i]->get(), POLLIN, 0};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw Poco::SystemException("cannot read process output", std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                if (texts[i]) texts[i]->append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                ends[i]->close();
            }
        }
    }
}

}  // namespace

std::string findProgram(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : std::string();
    const char* variable = std::getenv("PATH");
    std::string searchPath;
    if (variable) {
        searchPath = variable;
    } else {
        const size_t length = ::confstr(_CS_PATH, nullptr, 0);
        searchPath.resize(length);
        if (length > 0) {
            ::confstr(_CS_PATH, searchPath.data(), length);
            searchPath.resize(length - 1);
        }
    }
    size_t start = 0;
    while (true) {
        const size_t end = searchPath.find(':', start);
        std::string folder =
            searchPath.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (folder.empty()) folder = ".";  // an empty entry names the working directory
        const std::string candidate = folder + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

ProcessOutput runProgram(const std::string& name, const std::vector<std::string>& arguments,
                         bool keepStandardOutput) {
    Pipe out;
    Pipe err;
    openPipe(out);
    openPipe(err);
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out.writeEnd.get(), 1);
    ::posix_spawn_file_actions_adddup2(actions.get(), err.writeEnd.get(), 2);

    Child child(spawn(name, arguments, actions));
    // Read ends are declared after the child: on a failure they close first, so a writing child gets
    // EPIPE and ends instead of blocking the reaping in Child's destructor.
    Descriptor outRead = std::move(out.readEnd);
    Descriptor errRead = std::move(err.readEnd);
    out.writeEnd.close();
    err.writeEnd.close();

    ProcessOutput output;
    drain(outRead, errRead, keepStandardOutput ? &output.standardOutput : nullptr, output.standardError);
    output.exitStatus = child.wait();
    return output;
}

int runProgramUncaptured(const std::string& name, const std::vector<std::string>& arguments) {
    SpawnActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    Child child(spawn(name, arguments, actions));
    return child.wait();
}

}  // namespace DigitalSignature::Gui

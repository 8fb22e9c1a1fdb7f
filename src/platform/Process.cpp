#include "platform/Process.h"

#include "platform/Descriptor.h"

#include <Poco/Exception.h>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <memory>
#include <utility>

extern char** environ;

namespace DigitalSignature::Gui {

namespace {

// `error`: the errno of the step that failed, when known; it does not change the text.
[[noreturn]] void cannotLaunch(const std::string& name, int error = 0) {
    // The same text that the process library gives on Windows when CreateProcess fails.
    throw Poco::SystemException("Cannot launch process", name, error);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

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

// Owns a started child: reaps it when it goes, so no zombie is left on any path.
class Child {
public:
    Child(pid_t pid, ChildProcesses* children) : pid(pid), children(children) {}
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
        // Waits without reaping first: until the owner has forgotten the id, abandon() may still signal
        // it, and an unreaped id cannot have been given to another process meanwhile.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) throw Poco::SystemException("cannot wait for process", std::strerror(errno));
        }
        if (children != nullptr) children->forget(pid);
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
    ChildProcesses* children;
};

std::vector<char*> argumentVector(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The code that runs in the child before exec, on a stack the address sanitizer does not know (it
// belongs to no thread of ours): left uninstrumented, so that a sanitizer build neither poisons that
// stack nor acts on calls that do not return (it would warn, and false reports could follow).
#define IN_CHILD_BEFORE_EXEC [[gnu::no_sanitize("address")]]

// In the child: hands the errno of the failed step to the parent, which then reports the launch as failed.
IN_CHILD_BEFORE_EXEC [[noreturn]] void failInChild(int errorReport) {
    const int error = errno;
    (void)!::write(errorReport, &error, sizeof error);
    ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec, one by one: for kernels without close_range's flag.
IN_CHILD_BEFORE_EXEC bool markDescriptorsCloseOnExec() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t end = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
    for (rlim_t fd = 3; fd < end; ++fd) {
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags < 0) continue;  // not open
        if (::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) return false;
    }
    return true;
}

// Runs in the new child between clone and exec, in the agent's own memory: only async-signal-safe calls,
// no allocation, no locks, and nothing written but its own stack.
// A step that fails ends the child before exec; the parent learns of it through `errorReport`.
IN_CHILD_BEFORE_EXEC [[noreturn]] void becomeProgram(const char* path, char* const* argv,
                                                     const int (&streams)[3], const char* folder,
                                                     int errorReport, pid_t parent) {
    // Killed with the agent whichever way the agent ends; if it has already gone, do not start at all.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failInChild(errorReport);
    if (::getppid() != parent) ::_exit(127);
    // A group of its own: the agent ends the child with whatever it started, and a Ctrl-C meant for the
    // agent (which stops in order and ends its children itself) does not hit the child first.
    if (::setpgid(0, 0) != 0) failInChild(errorReport);
    sigset_t none;
    ::sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) failInChild(errorReport);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    if (::sigaction(SIGPIPE, &defaults, nullptr) != 0) failInChild(errorReport);
    for (int target = 0; target < 3; ++target) {
        // dup2 onto itself would keep close-on-exec set.
        const int result =
            streams[target] == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(streams[target], target);
        if (result < 0) failInChild(errorReport);
    }
    // Nothing of the agent's (its listening socket above all) reaches the child.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        const bool unsupported = errno == ENOSYS || errno == EINVAL;
        if (!unsupported || !markDescriptorsCloseOnExec()) failInChild(errorReport);
    }
    if (folder != nullptr && ::chdir(folder) != 0) failInChild(errorReport);
    ::execve(path, argv, environ);
    failInChild(errorReport);
}

struct ChildStart {
    const char* path;
    char* const* argv;
    const int (*streams)[3];
    const char* folder;  // the working directory, or null for ours
    int errorReport;
    pid_t parent;
};

IN_CHILD_BEFORE_EXEC int startChild(void* data) {
    const auto* child = static_cast<const ChildStart*>(data);
    becomeProgram(child->path, child->argv, *child->streams, child->folder, child->errorReport,
                  child->parent);
}

pid_t spawn(const std::string& name, const std::vector<std::string>& arguments, const int (&streams)[3],
            ChildProcesses* children, const std::string& workingFolder = {}) {
    const std::string path = findProgram(name);
    if (path.empty()) cannotLaunch(name);
    auto argv = argumentVector(name, arguments);
    Pipe report;
    openPipe(report);
    ChildStart child{
        path.c_str(),          argv.data(), &streams, workingFolder.empty() ? nullptr : workingFolder.c_str(),
        report.writeEnd.get(), ::getpid()};
    // The child shares our memory until it execs, while we are suspended (no copy of the agent's page
    // tables, which may map a large document and fail under strict overcommit); it needs its own stack.
    constexpr std::size_t childStackSize = 256 * 1024;
    const std::unique_ptr<char[]> childStack(new char[childStackSize]);
    const auto start = [&]() -> long {
        void* stackTop = childStack.get() + childStackSize;
        const pid_t pid = ::clone(startChild, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
        // Also here, so that a kill right away reaches the group. It fails only once the child has
        // exec'd (its own call succeeded) or gone (the wait below tells); the child reports its own.
        if (pid > 0) (void)::setpgid(pid, pid);
        return pid;
    };
    const pid_t pid = static_cast<pid_t>(children != nullptr ? children->add(start) : start());
    if (pid < 0) cannotLaunch(name);
    report.writeEnd.close();
    // The report pipe closes on a successful exec and carries the errno of a failed one.
    int error = 0;
    ssize_t count = 0;
    while ((count = ::read(report.readEnd.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (count > 0) {
        Child failed(pid, children);
        failed.wait();
        cannotLaunch(name, error);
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

// Blocks SIGPIPE in this thread while it writes to a child, and takes back a SIGPIPE that the write
// raised, so that a child gone away shows as EPIPE and never ends the agent.
class SigpipeHeld {
public:
    SigpipeHeld() {
        ::sigemptyset(&pipeOnly);
        ::sigaddset(&pipeOnly, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
        sigset_t pending;
        ::sigpending(&pending);
        alreadyPending = ::sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        sigset_t pending;
        if (!alreadyPending && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{};
            while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipeOnly{};
    sigset_t previous{};
    bool alreadyPending = false;
};

// The events that woke `fd` before the deadline, or 0 when it passed.
short waitFor(int fd, short events, PipedChild::Deadline deadline) {
    while (true) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd watched{fd, events, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready > 0) return watched.revents;
        if (ready < 0 && errno != EINTR) return POLLERR;
    }
}

void makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw Poco::SystemException("cannot set up pipe", std::strerror(errno));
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

void ChildProcesses::abandon() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    for (const long pid : running) {
        ::kill(static_cast<pid_t>(-pid), SIGKILL);
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

ProcessOutput runProgram(const std::string& name, const std::vector<std::string>& arguments,
                         bool keepStandardOutput, ChildProcesses* children,
                         const std::string& workingFolder) {
    Pipe out;
    Pipe err;
    openPipe(out);
    openPipe(err);
    Descriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (nothing.get() < 0) throw Poco::SystemException("cannot open /dev/null", std::strerror(errno));
    const int streams[3] = {nothing.get(), out.writeEnd.get(), err.writeEnd.get()};

    Child child(spawn(name, arguments, streams, children, workingFolder), children);
    // Read ends are declared after the child: on a failure they close first, so a writing child gets
    // EPIPE and ends instead of blocking the reaping in Child's destructor.
    Descriptor outRead = std::move(out.readEnd);
    Descriptor errRead = std::move(err.readEnd);
    out.writeEnd.close();
    err.writeEnd.close();
    nothing.close();

    ProcessOutput output;
    drain(outRead, errRead, keepStandardOutput ? &output.standardOutput : nullptr, output.standardError);
    output.exitStatus = child.wait();
    // Whatever a given-up run left is no answer, whatever its status: a helper that ended on its own
    // with 0 while something it started still held its pipes was abandoned all the same.
    if (children != nullptr && children->abandoned()) throw Poco::Exception("SERVICE_STOPPING");
    return output;
}

void keepFromChildren(std::uintptr_t nativeHandle) {
    const int fd = static_cast<int>(nativeHandle);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace DigitalSignature::Gui

namespace DigitalSignature::Gui {

PipedChild::PipedChild(const std::string& path, const std::vector<std::string>& arguments,
                       ChildProcesses* children)
    : children(children) {
    Pipe requests;
    Pipe answers;
    openPipe(requests);
    openPipe(answers);
    makeNonBlocking(requests.writeEnd.get());
    makeNonBlocking(answers.readEnd.get());
    const int streams[3] = {requests.readEnd.get(), answers.writeEnd.get(), STDERR_FILENO};
    pid = spawn(path, arguments, streams, children);
    input = requests.writeEnd.release();
    output = answers.readEnd.release();
}

PipedChild::~PipedChild() {
    if (input >= 0) ::close(input);
    input = -1;
    // A healthy child ends when its input closes; its output closes as it exits.
    if (!killed && output >= 0) {
        char rest[256];
        const Deadline deadline = std::chrono::steady_clock::now() + exitGrace;
        while (waitFor(output, POLLIN, deadline) != 0 && ::read(output, rest, sizeof rest) > 0) {
        }
    }
    kill();
    if (output >= 0) ::close(output);
    try {
        Child(static_cast<pid_t>(pid), children).wait();
    } catch (...) {
    }
}

void PipedChild::kill() noexcept {
    if (killed || pid <= 0) return;
    killed = true;
    // Reaped only in the destructor, so neither id can have been given to another process yet.
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

PipedChild::Transfer PipedChild::write(const std::string& bytes, Deadline deadline) {
    const SigpipeHeld held;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::write(input, bytes.data() + sent, bytes.size() - sent);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno == EAGAIN) {
            const short events = waitFor(input, POLLOUT, deadline);
            if (events == 0) return Transfer::timedOut;
            if (!(events & POLLOUT)) return Transfer::ended;
            continue;
        }
        return Transfer::ended;
    }
    return Transfer::done;
}

PipedChild::Transfer PipedChild::read(char* buffer, std::size_t length, Deadline deadline) {
    std::size_t received = 0;
    while (received < length) {
        const ssize_t count = ::read(output, buffer + received, length - received);
        if (count > 0) {
            received += static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) return Transfer::ended;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Transfer::ended;
        if (waitFor(output, POLLIN, deadline) == 0) return Transfer::timedOut;
    }
    return Transfer::done;
}

std::string pathForAnsiProgram(const std::string& path) {
    return path;
}

bool carriedByAnsiCodePage(const std::string&) {
    return true;
}

void setShortNamesForTesting(bool) {}

}  // namespace DigitalSignature::Gui

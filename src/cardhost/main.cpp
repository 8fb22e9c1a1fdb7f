// The card host: holds one vendor PKCS#11 module for the agent, which talks with it over this process's
// standard input and output (card/HostProtocol.h). The module's crashes and hangs end only this
// process; the agent starts a new one. It ends when its input closes.

#include "card/HostProtocol.h"
#include "card/HostedModule.h"
#include "platform/Module.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cerrno>
#endif

#include <cstdint>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

using namespace DigitalSignature::Gui;

namespace {

#ifdef _WIN32
using Stream = HANDLE;

bool readAll(Stream stream, char* buffer, std::size_t length) {
    while (length > 0) {
        DWORD count = 0;
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(length, 1u << 20));
        if (!::ReadFile(stream, buffer, part, &count, nullptr) || count == 0) return false;
        buffer += count;
        length -= count;
    }
    return true;
}

bool writeAll(Stream stream, const std::string& bytes) {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        DWORD count = 0;
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 20));
        if (!::WriteFile(stream, next, part, &count, nullptr) || count == 0) return false;
        next += count;
        left -= count;
    }
    return true;
}

// Takes the two pipes off the standard handles and the C runtime's descriptors 0 and 1: whatever a
// vendor module prints goes to standard error instead of into the answers, and it reads nothing of the
// requests.
bool takePipes(Stream& requests, Stream& answers) {
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, ::GetStdHandle(STD_INPUT_HANDLE), self, &requests, 0, FALSE,
                           DUPLICATE_SAME_ACCESS) ||
        !::DuplicateHandle(self, ::GetStdHandle(STD_OUTPUT_HANDLE), self, &answers, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        return false;
    }
    const int nothing = ::_open("NUL", _O_RDONLY);
    const bool moved = nothing >= 0 && ::_dup2(nothing, 0) == 0 && ::_dup2(2, 1) == 0;
    if (nothing >= 0) ::_close(nothing);
    return moved && ::SetStdHandle(STD_INPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(0))) &&
           ::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE));
}

// The agent keeps this process in a job that ends it when the agent's last handle to the job closes,
// however the agent ends. A crashing module ends this process without the system's error box.
void endWithTheAgent() {
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}
#else
using Stream = int;

bool readAll(Stream fd, char* buffer, std::size_t length) {
    while (length > 0) {
        const ssize_t count = ::read(fd, buffer, length);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        buffer += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

bool writeAll(Stream fd, const std::string& bytes) {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t count = ::write(fd, next, left);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        next += count;
        left -= static_cast<std::size_t>(count);
    }
    return true;
}

// Takes the two pipes off the standard descriptors: whatever a vendor module prints goes to standard
// error instead of into the answers, and it reads nothing of the requests.
bool takePipes(Stream& requests, Stream& answers) {
    requests = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    answers = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return requests >= 0 && answers >= 0 && nothing >= 0 && ::dup2(nothing, STDIN_FILENO) >= 0 &&
           ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0 && ::close(nothing) == 0;
}

// The agent starts this host from whichever request thread first needs the card, and the kernel's
// parent-death signal follows that thread, not the agent: a thread pool letting an idle thread go would
// take the host with it. So the signal is cleared, and the host ends instead once the agent has gone
// (this process is then given to another parent), even while a module call hangs.
void endWithTheAgent() {
    const pid_t agent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, 0);
    if (::getppid() != agent) ::_exit(0);
    std::thread([agent] {
        while (::getppid() == agent) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ::_exit(0);
    }).detach();
}
#endif

bool readMessage(Stream stream, std::string& message) {
    char length[4];
    if (!readAll(stream, length, sizeof length)) return false;
    const std::uint32_t size = WireReader(std::string(length, sizeof length)).u32();
    if (size > maximumHostMessage) return false;
    message.resize(size);
    return readAll(stream, message.data(), size);
}

}  // namespace

int main() {
#ifdef _WIN32
    // What a vendor module loads by bare name later comes from this program's folder, the module's own
    // (added as it loads) and the system folder: never the current folder or PATH, where anyone may
    // have left a DLL that would then see the PIN.
    if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) return 1;
#else
    // The PIN passes through this process: no core dump of it, and no other process of the user
    // reads its memory.
    ::prctl(PR_SET_DUMPABLE, 0);
#endif
    endWithTheAgent();
    findModuleDependenciesOnPath();
    Stream requests{};
    Stream answers{};
    if (!takePipes(requests, answers)) return 1;
    {
        // Destroyed (and the module unloaded) before the answers' pipe closes at exit.
        const std::unique_ptr<CardOperations> module = makeHostedModule();
        std::string request;
        while (readMessage(requests, request)) {
            std::string answer;
            try {
                answer = answerRequest(*module, std::move(request));
            } catch (const MalformedMessage&) {
                return 2;  // a request this host cannot read: the agent sees the host go
            }
            // What the request left in its buffer (a login's PIN) goes before the next one is read.
            wipe(request);
            WireWriter frame;
            frame.u32(static_cast<std::uint32_t>(answer.size()));
            // One write for the usual small answer, so the agent wakes once; a large one is not copied.
            const bool sent = answer.size() <= smallMessage
                                  ? writeAll(answers, frame.message() + answer)
                                  : writeAll(answers, frame.message()) && writeAll(answers, answer);
            if (!sent) break;
        }
    }
    return 0;
}

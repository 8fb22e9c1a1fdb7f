// The card host: holds one vendor PKCS#11 module for the agent, which talks with it over this process's
// standard input and output (card/HostProtocol.h). The module's crashes and hangs end only this
// process; the agent starts a new one. It ends when its input closes.

#include "card/HostProtocol.h"
#include "card/HostedModule.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

using namespace DigitalSignature::Gui;

namespace {

bool readAll(int fd, char* buffer, std::size_t length) {
    while (length > 0) {
        const ssize_t count = ::read(fd, buffer, length);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        buffer += count;
        length -= static_cast<std::size_t>(count);
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes) {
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

bool readMessage(int fd, std::string& message) {
    char length[4];
    if (!readAll(fd, length, sizeof length)) return false;
    const std::uint32_t size = WireReader(std::string(length, sizeof length)).u32();
    if (size > maximumHostMessage) return false;
    message.resize(size);
    return readAll(fd, message.data(), size);
}

// Takes the two pipes off the standard descriptors: whatever a vendor module prints goes to standard
// error instead of into the answers, and it reads nothing of the requests.
bool takePipes(int& requests, int& answers) {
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

}  // namespace

int main() {
    // The PIN passes through this process: no core dump of it, and no other process of the user
    // reads its memory.
    ::prctl(PR_SET_DUMPABLE, 0);
    endWithTheAgent();
    int requests = -1;
    int answers = -1;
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

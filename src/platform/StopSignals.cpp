#include "platform/StopSignals.h"

#include <Poco/Exception.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <atomic>
#include <iterator>
#include <utility>

namespace DigitalSignature::Gui {

namespace {

const int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> wakeUpEnd{-1};
std::atomic<pid_t> agentProcess{0};

// Only async-signal-safe calls. A child between fork and exec still has this handler: it must not
// wake the agent's loop.
extern "C" void onStopSignal(int signal) {
    if (::getpid() != agentProcess.load()) return;
    const int saved = errno;
    const char byte = static_cast<char>(signal);
    const int fd = wakeUpEnd.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

struct sigaction previousActions[std::size(stopSignals)];

void installHandler() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls go on undisturbed.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(stopSignals); ++i) {
        ::sigaction(stopSignals[i], nullptr, &previousActions[i]);
        // A signal ignored by whoever started us (nohup ignores SIGHUP) stays ignored.
        if (previousActions[i].sa_handler != SIG_IGN) ::sigaction(stopSignals[i], &action, nullptr);
    }
}

void restoreHandlers() {
    for (size_t i = 0; i < std::size(stopSignals); ++i)
        ::sigaction(stopSignals[i], &previousActions[i], nullptr);
}

}  // namespace

class StopSignals::Watch : public wxEventLoopSourceHandler {
public:
    explicit Watch(std::function<void()> onStop) : onStop(std::move(onStop)) {
        int fds[2];
        // Non-blocking both ways: the handler never waits, the loop drains without waiting.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw Poco::SystemException("cannot create pipe", std::strerror(errno));
        }
        readEnd = fds[0];
        writeEnd = fds[1];
        source = wxEventLoopBase::AddSourceForFD(readEnd, this, wxEVENT_SOURCE_INPUT);
        if (source == nullptr) {
            closeAll();
            throw Poco::SystemException("cannot watch the stop signals");
        }
    }
    ~Watch() override {
        delete source;
        closeAll();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    int wakeUp() const { return writeEnd; }

    void OnReadWaiting() override {
        char bytes[64];
        while (::read(readEnd, bytes, sizeof bytes) > 0) {
        }
        if (stopping) return;
        stopping = true;
        // Through the event queue, so that stopping never runs inside the loop's watch of this pipe.
        if (wxTheApp != nullptr) wxTheApp->CallAfter(onStop);
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override {}

private:
    void closeAll() {
        if (readEnd >= 0) ::close(readEnd);
        if (writeEnd >= 0) ::close(writeEnd);
        readEnd = writeEnd = -1;
    }

    std::function<void()> onStop;
    int readEnd = -1;
    int writeEnd = -1;
    wxEventLoopSource* source = nullptr;
    bool stopping = false;
};

StopSignals::StopSignals(std::function<void()> onStop) : watch(std::make_unique<Watch>(std::move(onStop))) {
    agentProcess = ::getpid();
    wakeUpEnd = watch->wakeUp();
    installHandler();
}

StopSignals::~StopSignals() {
    restoreHandlers();
    wakeUpEnd = -1;
}

}  // namespace DigitalSignature::Gui

#pragma once

#include <functional>
#include <memory>

namespace DigitalSignature::Gui {

// Turns what asks a desktop program to end into a call on the GUI thread, where the agent can stop in
// order, as its tray's exit does. On POSIX: the signals SIGTERM (logout, `systemctl --user stop`),
// SIGINT and SIGHUP; the signal handler only writes a byte into a pipe that the toolkit's event loop
// watches. On Windows: the end of the session (logout, shutdown), after which the process ends with
// OnExit's status.
class StopSignals {
public:
    // `onStop` runs once, on the GUI thread, after the first of these signals. Create it on the GUI
    // thread once the toolkit is up; one at a time.
    explicit StopSignals(std::function<void()> onStop);
    // The signals get back the actions they had before.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    class Watch;

private:
    std::unique_ptr<Watch> watch;
};

}  // namespace DigitalSignature::Gui

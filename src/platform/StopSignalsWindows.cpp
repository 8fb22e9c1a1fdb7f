#include "platform/StopSignals.h"

#include <wx/app.h>
#include <wx/event.h>

#include <windows.h>

#include <cstdio>
#include <utility>

namespace DigitalSignature::Gui {

// Windows ends a desktop program at logout or shutdown with WM_QUERYENDSESSION and WM_ENDSESSION, which
// the toolkit hands to the application object. The agent then stops as the tray's exit makes it stop
// (the service stops: helpers ended, their files removed) and the process ends with status 0 at once,
// as Windows would end it right after the message anyway. The toolkit's own end-of-session handler is
// not run: it deletes the top-level windows, the tray icon's hidden one among them, and the tray icon
// scheduled for deletion by the stop then deletes that window a second time.
class StopSignals::Watch {
public:
    explicit Watch(std::function<void()> onStop) : onStop(std::move(onStop)) {
        wxTheApp->Bind(wxEVT_QUERY_END_SESSION, &Watch::OnQueryEndSession, this);
        wxTheApp->Bind(wxEVT_END_SESSION, &Watch::OnEndSession, this);
    }
    ~Watch() {
        if (wxTheApp == nullptr) return;
        wxTheApp->Unbind(wxEVT_QUERY_END_SESSION, &Watch::OnQueryEndSession, this);
        wxTheApp->Unbind(wxEVT_END_SESSION, &Watch::OnEndSession, this);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

private:
    // Nothing to save and nothing to ask: the session may end. Consumed, as the toolkit's default
    // would close the window, which only hides it to the tray with a balloon.
    void OnQueryEndSession(wxCloseEvent&) {}

    void OnEndSession(wxCloseEvent&) {
        onStop();
        std::fflush(nullptr);
        ::TerminateProcess(::GetCurrentProcess(), 0);
    }

    std::function<void()> onStop;
};

StopSignals::StopSignals(std::function<void()> onStop) : watch(std::make_unique<Watch>(std::move(onStop))) {}

StopSignals::~StopSignals() = default;

}  // namespace DigitalSignature::Gui

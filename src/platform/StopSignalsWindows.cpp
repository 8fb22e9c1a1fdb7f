#include "platform/StopSignals.h"

#include <wx/app.h>
#include <wx/event.h>

#include <utility>

namespace DigitalSignature::Gui {

// Windows ends a desktop program at logout or shutdown with WM_QUERYENDSESSION and WM_ENDSESSION, which
// the toolkit hands to the application object. The agent then stops as the tray's exit makes it stop
// (helpers ended, their files removed); the toolkit's own handler runs after it and ends the process
// with OnExit's status, before Windows would kill it.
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

    void OnEndSession(wxCloseEvent& event) {
        if (!stopped) {
            stopped = true;
            onStop();
        }
        event.Skip();
    }

    std::function<void()> onStop;
    bool stopped = false;
};

StopSignals::StopSignals(std::function<void()> onStop) : watch(std::make_unique<Watch>(std::move(onStop))) {}

StopSignals::~StopSignals() = default;

}  // namespace DigitalSignature::Gui

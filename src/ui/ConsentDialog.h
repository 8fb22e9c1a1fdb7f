#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>
#include <string>

namespace DigitalSignature::Gui {

class OriginLines;

// Asks the card holder whether a site may use the card: read the certificates (the holder's name and
// national identity number) and ask for signatures. ShowModal answers allowForSessionId,
// allowAlwaysId, refuseId (also Escape, Enter and the close box) or noAnswerId once the time is up.
// The allowing buttons count only after the dialog has been on screen for a moment (they stay enabled:
// GTK would not take a click on a button that was enabled under a resting pointer).
class ConsentDialog : public wxDialog {
public:
    static constexpr int allowForSessionId = wxID_HIGHEST + 21;
    static constexpr int allowAlwaysId = wxID_HIGHEST + 22;
    static constexpr int refuseId = wxID_NO;
    static constexpr int noAnswerId = wxID_CANCEL;

    ConsentDialog(wxWindow* parent, const std::string& origin, int timeoutMilliseconds);
    ~ConsentDialog() override;

private:
    void OnTimeUp(wxTimerEvent& event);
    void OnArmed(wxTimerEvent& event);
    void OnAnswer(wxCommandEvent& event);

    wxTimer timer;
    wxTimer armTimer;
    bool armed = false;
    std::unique_ptr<OriginLines> site;
};

}  // namespace DigitalSignature::Gui

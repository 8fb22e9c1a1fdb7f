#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <memory>
#include <string>

namespace DigitalSignature::Gui {

class OriginLines;

// Asks the card holder whether the PIN that a page sent may be tried on the card's last try. Names
// the page by its Origin and says that a wrong PIN now locks the card. ShowModal answers
// confirmId, refuseId (also Escape and the close box) or noAnswerId once the time is up.
class FinalTryDialog : public wxDialog {
public:
    static constexpr int confirmId = wxID_YES;
    static constexpr int refuseId = wxID_NO;
    static constexpr int noAnswerId = wxID_CANCEL;

    FinalTryDialog(wxWindow* parent, const std::string& origin, int timeoutMilliseconds);
    ~FinalTryDialog() override;

private:
    void OnTimeUp(wxTimerEvent& event);
    void OnAnswer(wxCommandEvent& event);

    wxTimer timer;
    std::unique_ptr<OriginLines> page;
};

}  // namespace DigitalSignature::Gui

/*
 * Builds the consent question and ends its modal loop with the id of the pressed button or, when
 * the time runs out, with noAnswerId. Two one-shot timers drive it besides the buttons: one limits
 * the wait, the other sets the flag without which the allowing buttons do nothing. All three
 * buttons share one handler, which tells them apart by id.
 */
#include "ui/ConsentDialog.h"

#include "ui/OriginLines.h"
#include "ui/PinEntryDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace DigitalSignature::Gui {

namespace {

wxString utf8(const char* text) {
    return wxString::FromUTF8(text);
}

// Both timers send their events to the dialog, so the ids are what lead each to its own handler.
constexpr int timeoutTimerId = 1;
constexpr int armTimerId = 2;

}  // namespace

ConsentDialog::ConsentDialog(wxWindow* parent, const std::string& origin, int timeoutMilliseconds)
    : wxDialog(parent, wxID_ANY, utf8("Varno İmza - Site izni"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP, "consentDialog"),
      timer(this, timeoutTimerId),
      armTimer(this, armTimerId) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, utf8("Şu site akıllı kartınızı kullanmak istiyor:")), 0,
               wxLEFT | wxRIGHT | wxTOP, 12);
    site = std::make_unique<OriginLines>(this, sizer, 12);
    site->show(origin);
    sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    auto* asks = new wxStaticText(
        this, wxID_ANY,
        utf8("İzin verirseniz bu site:\n"
             "• kartınızdaki sertifikaları okuyabilir; sertifikalarda adınız soyadınız ve T.C. kimlik "
             "numaranız bulunur;\n"
             "• kartınızla imza atılmasını isteyebilir; PIN kodunu site gönderirse imza için ayrıca "
             "sorulmaz.\n\n"
             "Bu kararı ana penceredeki \"Siteler\" bölümünden değiştirebilirsiniz."),
        wxDefaultPosition, wxDefaultSize, 0, "asks");
    // Wrapped before the dialog is fitted, so that the height is measured on the broken lines.
    asks->Wrap(PinEntryDialog::contentWidth);
    sizer->Add(asks, 0, wxLEFT | wxRIGHT | wxTOP, 12);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, refuseId, utf8("İzin verme")), 0, wxALL, 5);
    auto* always = new wxButton(this, allowAlwaysId, utf8("Her zaman izin ver"));
    buttons->Add(always, 0, wxALL, 5);
    buttons->Add(new wxButton(this, allowForSessionId, utf8("Bu oturumda izin ver")), 0, wxALL, 5);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 7);
    // A page with no name of its own (a sandboxed frame, a local file) is any such page: it is never
    // remembered.
    if (origin == "null") always->Hide();
    // Fitted only after the button may have been hidden, since a sizer leaves no room for hidden
    // windows.
    SetSizerAndFit(sizer);
    // Refusing is the safe answer: Escape, Enter and the close box all refuse.
    SetEscapeId(refuseId);
    SetAffirmativeId(refuseId);
    FindWindow(refuseId)->SetFocus();
    for (int id : {allowForSessionId, allowAlwaysId, static_cast<int>(refuseId)})
        Bind(wxEVT_BUTTON, &ConsentDialog::OnAnswer, this, id);
    Bind(wxEVT_TIMER, &ConsentDialog::OnTimeUp, this, timeoutTimerId);
    Bind(wxEVT_TIMER, &ConsentDialog::OnArmed, this, armTimerId);
    // The countdown begins here in the constructor, not with ShowModal.
    timer.StartOnce(timeoutMilliseconds);
    armTimer.StartOnce(static_cast<int>(PinEntryDialog::armingDelay.count()));
    CentreOnScreen();
}

// Defined in this file because destroying the unique_ptr needs the complete OriginLines, which the
// header only declares.
ConsentDialog::~ConsentDialog() {
    timer.Stop();
    armTimer.Stop();
}

void ConsentDialog::OnArmed(wxTimerEvent&) {
    armed = true;
}

void ConsentDialog::OnAnswer(wxCommandEvent& event) {
    // A press that comes too early is dropped: the dialog stays open, the countdown goes on, and
    // the holder has to press again. Refusing works from the first moment.
    if (event.GetId() != refuseId && !armed) return;
    timer.Stop();
    // EndModal is valid only while the modal loop runs. The event is not skipped, so wxDialog's
    // own button handling does not follow.
    if (IsModal()) EndModal(event.GetId());
}

void ConsentDialog::OnTimeUp(wxTimerEvent&) {
    if (IsModal()) EndModal(noAnswerId);
}

}  // namespace DigitalSignature::Gui

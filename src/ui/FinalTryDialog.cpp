/*
 * Builds a dialog that asks one question and ends its modal loop with the id of the answer. The
 * constructor does nearly all the work: it lays out the texts, routes both buttons to one handler
 * and starts a one-shot timer. A button press and the timer compete to end the loop, and whichever
 * comes first decides the result.
 */
#include "ui/FinalTryDialog.h"

#include "ui/OriginLines.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace DigitalSignature::Gui {

namespace {

wxString utf8(const char* text) {
    return wxString::FromUTF8(text);
}

}  // namespace

FinalTryDialog::FinalTryDialog(wxWindow* parent, const std::string& origin, int timeoutMilliseconds)
    : wxDialog(parent, wxID_ANY, utf8("Varno İmza - Son PIN denemesi"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP, "finalTryDialog"),
      timer(this) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY,
                                utf8("Şu sayfa akıllı kartınızla imza atmak için PIN kodu gönderdi:")),
               0, wxALL, 10);
    // OriginLines adds its labels to the sizer here, so its place between the two texts is the
    // place of the page's address on screen.
    page = std::make_unique<OriginLines>(this, sizer, 20);
    // The origin is filled in before SetSizerAndFit below, so that the window is measured with the
    // real text.
    page->show(origin);
    sizer->Add(new wxStaticText(this, wxID_ANY,
                                utf8("Kartınızın son PIN deneme hakkı kaldı. PIN kodu hatalıysa kartınız "
                                     "kilitlenecek (bloke olacak) ve ancak PUK kodu ile açılabilecek.\n"
                                     "Bu sayfanın gönderdiği PIN kodu kartınızda denensin mi?"),
                                wxDefaultPosition, wxDefaultSize, 0, "warning"),
               0, wxALL, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, refuseId, utf8("Vazgeç")), 0, wxALL, 5);
    buttons->Add(new wxButton(this, confirmId, utf8("PIN kodunu dene")), 0, wxALL, 5);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 5);
    SetSizerAndFit(sizer);
    // Refusing is the safe answer: Escape, the close box and the default button all refuse.
    SetEscapeId(refuseId);
    SetAffirmativeId(refuseId);
    FindWindow(refuseId)->SetFocus();
    Bind(wxEVT_BUTTON, &FinalTryDialog::OnAnswer, this, confirmId);
    Bind(wxEVT_BUTTON, &FinalTryDialog::OnAnswer, this, refuseId);
    Bind(wxEVT_TIMER, &FinalTryDialog::OnTimeUp, this);
    // The time runs from construction, not from ShowModal.
    timer.StartOnce(timeoutMilliseconds);
    CentreOnScreen();
}

FinalTryDialog::~FinalTryDialog() {
    timer.Stop();
}

void FinalTryDialog::OnAnswer(wxCommandEvent& event) {
    // Stopped first, so that the time cannot run out once an answer is given.
    timer.Stop();
    // The button's own id becomes ShowModal's result. EndModal is valid only while the modal loop
    // runs, hence the test.
    if (IsModal()) EndModal(event.GetId());
}

void FinalTryDialog::OnTimeUp(wxTimerEvent&) {
    if (IsModal()) EndModal(noAnswerId);
}

}  // namespace DigitalSignature::Gui

#include "ui/PinEntryDialog.h"

#include "common/DisplayText.h"
#include "ui/OriginLines.h"

#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>

namespace DigitalSignature::Gui {

namespace {

wxString utf8(const std::string& text) {
    return wxString::FromUTF8(text.c_str());
}

// "1.234.567 bayt": Turkish groups digits with dots.
std::string byteCount(std::size_t size) {
    std::string digits = std::to_string(size);
    for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ".");
    return digits + " bayt";
}

const char* const finalTryWarning =
    "Kartınızın son PIN deneme hakkı kaldı.\nPIN kodu hatalıysa kartınız kilitlenecek (bloke olacak) ve "
    "ancak PUK kodu ile açılabilecek.";
const char* const countLowWarning = "Kartınızın PIN deneme hakkı azaldı: PIN kodunu dikkatle girin.";

// Bounds of the texts that do not come from the agent (the page's file name, the certificate's names).
constexpr std::size_t entryNameLimit = 60;
constexpr std::size_t certificateTextLimit = 64;

constexpr int timeoutTimerId = 1;
constexpr int armTimerId = 2;

}  // namespace

PinEntryDialog::PinEntryDialog(wxWindow* parent, Answer answer)
    : wxDialog(parent, wxID_ANY, utf8("Varno İmza - PIN kodu"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP, "pinEntryDialog"),
      answer(std::move(answer)),
      timer(this, timeoutTimerId),
      armTimer(this, armTimerId) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The page's texts first, our own values after them: nothing the page writes can stand where a
    // value of ours is expected.
    sizer->Add(new wxStaticText(this, wxID_ANY, utf8("Şu sayfa akıllı kartınızla imza atmak istiyor:")), 0,
               wxLEFT | wxRIGHT | wxTOP, 12);
    origin = std::make_unique<OriginLines>(this, sizer, 12);
    entryName = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxST_ELLIPSIZE_MIDDLE,
                                 "entryName");
    sizer->Add(entryName, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    sizer->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    content = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "content");
    sizer->Add(content, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    holder = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "holder");
    sizer->Add(holder, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    tries = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "tries");
    wxFont bold = tries->GetFont();
    bold.MakeBold();
    tries->SetFont(bold);
    tries->SetForegroundColour(wxColour(0xB0, 0x00, 0x00));
    sizer->Add(tries, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    cardAnswer = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "cardAnswer");
    cardAnswer->SetFont(bold);
    cardAnswer->SetForegroundColour(wxColour(0xB0, 0x00, 0x00));
    sizer->Add(cardAnswer, 0, wxLEFT | wxRIGHT | wxTOP, 12);

    auto* entry = new wxBoxSizer(wxHORIZONTAL);
    pinLabel = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "pinLabel");
    entry->Add(pinLabel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
    field = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(200, -1),
                           wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxDefaultValidator, "pin");
    entry->Add(field, 1, wxALIGN_CENTER_VERTICAL);
    sizer->Add(entry, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
    pinPad = new wxStaticText(this, wxID_ANY, utf8("PIN kodunu kart okuyucunun tuş takımından girin"),
                              wxDefaultPosition, wxDefaultSize, 0, "pinPad");
    pinPad->SetFont(bold);
    sizer->Add(pinPad, 0, wxLEFT | wxRIGHT | wxTOP, 12);
    working = new wxStaticText(this, wxID_ANY, utf8("Kart ile işlem yapılıyor..."), wxDefaultPosition,
                               wxDefaultSize, 0, "working");
    sizer->Add(working, 0, wxLEFT | wxRIGHT | wxTOP, 12);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    cancel = new wxButton(this, wxID_CANCEL, utf8("Vazgeç"));
    sign = new wxButton(this, wxID_OK, utf8("İmzala"));
    buttons->Add(cancel, 0, wxALL, 5);
    buttons->Add(sign, 0, wxALL, 5);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 7);
    SetSizer(sizer);
    sign->SetDefault();

    Bind(wxEVT_BUTTON, &PinEntryDialog::OnSign, this, wxID_OK);
    Bind(wxEVT_BUTTON, &PinEntryDialog::OnCancel, this, wxID_CANCEL);
    field->Bind(wxEVT_TEXT_ENTER, &PinEntryDialog::OnSign, this);
    Bind(wxEVT_CHAR_HOOK, &PinEntryDialog::OnKey, this);
    Bind(wxEVT_CLOSE_WINDOW, &PinEntryDialog::OnClose, this);
    Bind(wxEVT_TIMER, &PinEntryDialog::OnTimeUp, this, timeoutTimerId);
    Bind(wxEVT_TIMER, &PinEntryDialog::OnArmed, this, armTimerId);
}

PinEntryDialog::~PinEntryDialog() {
    timer.Stop();
    armTimer.Stop();
    // The toolkit's entry buffer wipes the text it lets go.
    field->Clear();
}

void PinEntryDialog::describe(const PinPrompt& prompt) {
    origin->show(prompt.origin);
    entryName->SetLabelText(
        utf8("Sayfanın verdiği dosya adı: " + displayText(prompt.entryName, entryNameLimit)));
    entryName->Show(!prompt.entryName.empty());
    const std::string name =
        prompt.holderName.empty() ? "(adı yok)" : displayText(prompt.holderName, certificateTextLimit);
    holder->SetLabelText(utf8("İmzalayan: " + name +
                              "\nSeri numarası: " + displayText(prompt.serialNumber, certificateTextLimit)));
    content->SetLabelText(utf8("İmzalanacak: " + prompt.content + "\nBoyut: " + byteCount(prompt.size) +
                               "\nSHA-256 (ilk 8 bayt): " + prompt.digestPrefix));
    tries->SetLabel(prompt.finalTry ? utf8(finalTryWarning) : prompt.countLow ? utf8(countLowWarning) : "");
    tries->Wrap(contentWidth);
    tries->Show(prompt.finalTry || prompt.countLow);
    cardAnswer->SetLabelText(utf8(displayText(prompt.cardAnswer, 200)));
    cardAnswer->Wrap(contentWidth);
    cardAnswer->Show(!prompt.cardAnswer.empty());
    pinLabel->SetLabel(prompt.signaturePin
                           ? utf8("Kartınız imza için ayrı bir PIN kodu istiyor.\nİmza PIN kodu:")
                           : utf8("PIN kodu:"));
    SetTitle(prompt.signaturePin ? utf8("Varno İmza - İmza PIN kodu") : utf8("Varno İmza - PIN kodu"));
}

void PinEntryDialog::present() {
    // A text set after the first layout is measured again with its own font: the toolkit's own measure
    // of a bold text that changed comes out short. No line is laid out wider than contentWidth; a page's
    // text that would be wider is cut where its label says (the site's name keeps its end).
    for (wxWindow* child : GetChildren()) {
        auto* text = dynamic_cast<wxStaticText*>(child);
        if (text == nullptr) continue;
        wxClientDC dc(text);
        dc.SetFont(text->GetFont());
        const wxSize extent = dc.GetMultiLineTextExtent(text->GetLabel());
        text->InvalidateBestSize();
        const wxSize best = text->GetBestSize();
        text->SetMinSize(
            wxSize(std::min(std::max(best.x, extent.x + 4), contentWidth), std::max(best.y, extent.y)));
        text->SetMaxSize(wxSize(contentWidth, -1));
    }
    SetMinSize(wxDefaultSize);
    SetMaxSize(wxDefaultSize);
    GetSizer()->Fit(this);
    // Never taller or wider than the screen it is on, so the field and the buttons stay in reach.
    const int display = wxDisplay::GetFromWindow(this);
    const wxRect screen = wxDisplay(static_cast<unsigned>(display < 0 ? 0 : display)).GetClientArea();
    SetSize(wxSize(std::min(GetSize().x, screen.width), std::min(GetSize().y, screen.height)));
    Layout();
    if (!IsShown()) CentreOnScreen();
    Show();
    Raise();
    // Each time it comes up, it first waits before Enter or "İmzala" count. The button stays enabled:
    // GTK would not take a click on a button that was enabled under a resting pointer.
    armed = false;
    armTimer.StartOnce(static_cast<int>(armingDelay.count()));
}

void PinEntryDialog::ask(const PinPrompt& prompt, int timeoutMilliseconds) {
    describe(prompt);
    pinLabel->Show();
    field->Show();
    field->Enable();
    field->Clear();
    pinPad->Hide();
    working->Hide();
    cancel->Show();
    cancel->Enable();
    sign->Show();
    sign->Enable();
    asking = true;
    present();
    field->SetFocus();
    timer.StartOnce(timeoutMilliseconds);
}

void PinEntryDialog::showPinPad(const PinPrompt& prompt) {
    describe(prompt);
    asking = false;
    timer.Stop();
    pinLabel->Hide();
    field->Hide();
    pinPad->Show();
    working->Hide();
    cancel->Hide();
    sign->Hide();
    present();
}

void PinEntryDialog::settle(PinEntryStatus status) {
    if (!asking) return;
    asking = false;
    timer.Stop();
    armTimer.Stop();
    std::string pin;
    if (status == PinEntryStatus::entered) {
        // Every copy made on the way is overwritten before it is let go.
        wxString value = field->GetValue();
        field->Clear();
        {
            wxScopedCharBuffer bytes = value.utf8_str();
            pin.assign(bytes.data(), bytes.length());
            volatile char* raw = const_cast<char*>(bytes.data());
            for (std::size_t i = 0; i < bytes.length(); ++i) raw[i] = 0;
        }
        for (auto c = value.begin(); c != value.end(); ++c) *c = ' ';
    }
    // While the card works on the PIN the card holder can neither type nor give up.
    field->Disable();
    cancel->Disable();
    sign->Disable();
    working->Show();
    Layout();
    if (answer) answer(status, pin);
    wipe(pin);
}

void PinEntryDialog::OnSign(wxCommandEvent&) {
    if (!armed) return;
    settle(PinEntryStatus::entered);
}

void PinEntryDialog::OnArmed(wxTimerEvent&) {
    armed = true;
}

void PinEntryDialog::OnCancel(wxCommandEvent&) {
    settle(PinEntryStatus::cancelled);
}

void PinEntryDialog::OnKey(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE) {
        settle(PinEntryStatus::cancelled);
        return;
    }
    event.Skip();
}

void PinEntryDialog::OnClose(wxCloseEvent& event) {
    // The close box gives up; the dialog itself goes when its owner says so.
    if (event.CanVeto()) event.Veto();
    settle(PinEntryStatus::cancelled);
}

void PinEntryDialog::OnTimeUp(wxTimerEvent&) {
    settle(PinEntryStatus::timedOut);
}

}  // namespace DigitalSignature::Gui

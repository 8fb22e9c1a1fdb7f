#pragma once

#include "common/PinEntry.h"

#include <wx/dialog.h>
#include <wx/timer.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class wxButton;
class wxStaticText;
class wxTextCtrl;

namespace DigitalSignature::Gui {

class OriginLines;

// The agent's own PIN entry: names the page that asks, the signer and what is signed, says what the
// card told of its PIN, and takes the PIN in a masked field ("İmzala" or Enter; "Vazgeç" or Escape).
// Modeless: it stays open while the card works on a typed PIN and is asked again after a wrong one.
class PinEntryDialog : public wxDialog {
public:
    // GUI thread. `pin` holds the PIN on `entered` (the field is cleared already); the receiver takes it
    // and wipes the rest. Not called again until the next ask.
    using Answer = std::function<void(PinEntryStatus status, std::string& pin)>;

    PinEntryDialog(wxWindow* parent, Answer answer);
    ~PinEntryDialog() override;

    // Shows the prompt with the field and waits at most `timeoutMilliseconds` for the card holder.
    void ask(const PinPrompt& prompt, int timeoutMilliseconds);
    // Shows the prompt without a field: the reader's keypad takes the PIN. No answer comes.
    void showPinPad(const PinPrompt& prompt);
    // No answer is given any more (the dialog is about to go).
    void silence() { answer = nullptr; }

    // Enter and "İmzala" count only once the dialog has been on screen this long: keys typed for
    // another window the moment this one comes up must not spend a PIN try.
    static constexpr std::chrono::milliseconds armingDelay{1000};
    // The widest any line is laid out; page texts are cut to fit, our own wrap.
    static constexpr int contentWidth = 520;

private:
    void describe(const PinPrompt& prompt);
    void present();
    void settle(PinEntryStatus status);
    void OnSign(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnKey(wxKeyEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnTimeUp(wxTimerEvent& event);
    void OnArmed(wxTimerEvent& event);

    Answer answer;
    wxTimer timer;
    wxTimer armTimer;
    bool asking = false;
    bool armed = false;
    std::unique_ptr<OriginLines> origin;
    wxStaticText* entryName;
    wxStaticText* holder;
    wxStaticText* content;
    wxStaticText* tries;
    wxStaticText* cardAnswer;
    wxStaticText* pinLabel;
    wxTextCtrl* field;
    wxStaticText* pinPad;
    wxStaticText* working;
    wxButton* cancel;
    wxButton* sign;
};

}  // namespace DigitalSignature::Gui

#pragma once

#include "common/Wipe.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace DigitalSignature::Gui {

// Answers of the agent's own PIN entry, each an error code of its own.
constexpr const char* pinEntryCancelledCode = "PIN_ENTRY_CANCELLED";
constexpr const char* pinEntryTimedOutCode = "PIN_ENTRY_TIMED_OUT";
// Another request's PIN dialog is open: a page cannot stack dialogs.
constexpr const char* pinEntryBusyCode = "PIN_ENTRY_BUSY";

// What the card holder is shown when the agent asks for the PIN: who asks, who signs, what is signed
// and what the card says about its PIN.
struct PinPrompt {
    // The page's Origin header; empty when the page gave none.
    std::string origin;
    // From the card's certificate for the key.
    std::string holderName;
    std::string serialNumber;
    // "XML belgesi", "PDF belgesi", "karşı imza" or "SignedInfo (ham veri)".
    std::string content;
    // The zip entry's name when the document came zipped.
    std::string entryName;
    std::size_t size = 0;
    // The first 8 bytes of the signed content's SHA-256, in hexadecimal.
    std::string digestPrefix;
    // The key's own PIN, asked when the key's login refused the user's PIN.
    bool signaturePin = false;
    // The reader's keypad takes the PIN: no field.
    bool pinPad = false;
    // From the token's flags, read right before the question.
    bool countLow = false;
    bool finalTry = false;
    // The card's answer to the PIN tried last (its Turkish text), or empty.
    std::string cardAnswer;
};

enum class PinEntryStatus { entered, cancelled, timedOut };

// One PIN dialog, open for one signing request until this object goes (which closes it). Called on the
// request's worker thread, never while the card is held, except for the PIN pad's notice.
class PinDialog {
public:
    virtual ~PinDialog() = default;
    // Shows `prompt` (or updates the dialog already shown) and waits for the card holder; on `entered`
    // the PIN typed is in `pin`, which the caller wipes once used.
    virtual PinEntryStatus ask(const PinPrompt& prompt, std::string& pin) = 0;
    // Shows `prompt` without a field while the reader's keypad takes the PIN; returns at once.
    virtual void showPinPad(const PinPrompt& prompt) = 0;
};

// Opens the PIN dialog of a request; throws PIN_ENTRY_BUSY while another request's dialog is open.
// The desktop side provides it; the signing flows only call it.
using PinEntry = std::function<std::unique_ptr<PinDialog>()>;

}  // namespace DigitalSignature::Gui

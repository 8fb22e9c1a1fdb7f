#pragma once

#include "card/Pkcs11Library.h"
#include "common/FinalTryQuestion.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace DigitalSignature::Gui {

// Raised when the token reports a locked user PIN: the PIN is not tried.
constexpr const char* pinLockedCode = "CKR_PIN_LOCKED";
// Raised when the card holder refused, or did not answer, to try the PIN on the last try.
constexpr const char* finalTryNotConfirmedCode = "PIN_FINAL_TRY_NOT_CONFIRMED";

// Thrown by guardPinTry on the card's last try when the card holder has not been asked yet. The card
// operation then lets go of the card (a person is not asked while the card is held), asks, and starts
// again. Should it ever reach a page, it answers as a question not confirmed.
class FinalTryQuestion : public std::runtime_error {
public:
    FinalTryQuestion() : std::runtime_error(finalTryNotConfirmedCode) {}
};

// Called before every C_Login, the context login of a key included. Any page may send PINs, and a card
// locks after a few wrong ones: the token's own flags decide. A locked PIN is never tried; on the last
// try the PIN goes to the card only when the card holder has confirmed it (`holderConfirmed`), else
// FinalTryQuestion. Returns the token's flags (none when the module cannot tell).
std::optional<CK_FLAGS> guardPinTry(Pkcs11Library& library, CK_SLOT_ID slot, bool holderConfirmed);

// Asks the card holder through `confirm` (none: no consent) and throws PIN_FINAL_TRY_NOT_CONFIRMED
// unless the answer is a confirmation.
void askFinalTry(const FinalTryConfirmation& confirm, const std::string& origin);

// C_Login as `userType` with the PIN (null: the reader's PIN pad asks). A wrong PIN that has now locked
// the card answers CKR_PIN_LOCKED: the page learns that no further try is left.
void tryPin(Pkcs11Library& library, CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_USER_TYPE userType,
            const std::string* pin);

}  // namespace DigitalSignature::Gui

#pragma once

#include "card/Pkcs11Library.h"
#include "common/FinalTryQuestion.h"

#include <string>

namespace DigitalSignature::Gui {

// Raised when the token reports a locked user PIN: the PIN is not tried.
constexpr const char* pinLockedCode = "CKR_PIN_LOCKED";
// Raised when the card holder refused, or did not answer, to try the PIN on the last try.
constexpr const char* finalTryNotConfirmedCode = "PIN_FINAL_TRY_NOT_CONFIRMED";

// Called before C_Login. Any page may send PINs, and a card locks after a few wrong ones: the token's
// own flags decide. A locked PIN is never tried; on the last try the PIN goes to the card only when
// the card holder confirms it; without a way to ask (`confirm` empty) it is not tried either. Why, and
// why a lock reported by C_Login itself stays CKR_UNKNOWN_ERROR: README, "Behaviour and safety choices".
void guardPinTry(Pkcs11Library& library, CK_SLOT_ID slot, const std::string& origin,
                 const FinalTryConfirmation& confirm);

}  // namespace DigitalSignature::Gui

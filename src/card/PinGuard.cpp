/*
 * Protects the last PIN try and tells a locked PIN from a wrong one. `guardPinTry` judges the
 * token's flags, `askFinalTry` accepts nothing but a clear confirmation, and `tryPin` logs in and
 * reads the flags again after a wrong PIN.
 */
#include "card/PinGuard.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

std::optional<CK_FLAGS> guardPinTry(Pkcs11Library& library, CK_SLOT_ID slot, bool holderConfirmed) {
    const std::optional<CK_FLAGS> flags = library.tokenFlags(slot);
    // Unknown flags do not block the try.
    if (!flags) return flags;
    if (*flags & CKF_USER_PIN_LOCKED) throw std::runtime_error(pinLockedCode);
    if ((*flags & CKF_USER_PIN_FINAL_TRY) && !holderConfirmed) throw FinalTryQuestion();
    return flags;
}

void askFinalTry(const FinalTryConfirmation& confirm, const std::string& origin) {
    // Without a callback nobody can confirm, so that counts as a refusal.
    if (!confirm || confirm(origin) != FinalTryAnswer::confirmed)
        throw std::runtime_error(finalTryNotConfirmedCode);
}

void tryPin(Pkcs11Library& library, CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_USER_TYPE userType,
            const std::string* pin) {
    try {
        library.login(session, userType, pin);
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()) != "CKR_PIN_INCORRECT") throw;
        std::optional<CK_FLAGS> flags;
        try {
            flags = library.tokenFlags(slot);
        } catch (const std::exception&) {
            // The card cannot tell: the wrong PIN is what is known.
        }
        if (flags && (*flags & CKF_USER_PIN_LOCKED)) throw std::runtime_error(pinLockedCode);
        // Rethrows the login's own error.
        throw;
    }
}

}  // namespace DigitalSignature::Gui

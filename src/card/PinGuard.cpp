#include "card/PinGuard.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

void guardPinTry(Pkcs11Library& library, CK_SLOT_ID slot, const std::string& origin,
                 const FinalTryConfirmation& confirm) {
    const std::optional<CK_FLAGS> flags = library.tokenFlags(slot);
    if (!flags) return;
    if (*flags & CKF_USER_PIN_LOCKED) throw std::runtime_error(pinLockedCode);
    if (!(*flags & CKF_USER_PIN_FINAL_TRY)) return;
    if (!confirm || confirm(origin) != FinalTryAnswer::confirmed)
        throw std::runtime_error(finalTryNotConfirmedCode);
}

}  // namespace DigitalSignature::Gui

#include "card/ScopedResources.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace DigitalSignature::Gui {

// Closing calls never throw out of a destructor: the card may be gone by then, and an error
// already on its way to the caller must not be replaced.

bool tokenStillPresent(Pkcs11Library& library, CK_SLOT_ID slot) {
    static const std::string gone[] = {"CKR_TOKEN_NOT_PRESENT", "CKR_DEVICE_REMOVED", "CKR_SLOT_ID_INVALID"};
    try {
        if (library.tokenFlags(slot)) return true;
        // A module without C_GetTokenInfo: the slots that hold a token.
        const std::vector<CK_SLOT_ID> present = library.getSlotList();
        return std::find(present.begin(), present.end(), slot) != present.end();
    } catch (const std::runtime_error& error) {
        return std::find(std::begin(gone), std::end(gone), error.what()) == std::end(gone);
    }
}

ScopedHsm::ScopedHsm(Pkcs11Library& library) : library(library) {
    library.initialize();
}

ScopedHsm::~ScopedHsm() {
    try {
        library.finalize();
    } catch (...) {
    }
}

ScopedSession::ScopedSession(Pkcs11Library& library, int slotIndex)
    : library(library), slots(library.getSlotList()) {
    if (slotIndex < 0 || static_cast<std::size_t>(slotIndex) >= slots.size())
        throw std::runtime_error("SMART_CARD_NOT_FOUND");
    slotId = slots[static_cast<std::size_t>(slotIndex)];
    session = library.openSession(slotId);
}

ScopedSession::~ScopedSession() {
    try {
        library.closeSession(session);
    } catch (...) {
    }
}

ScopedLogin::ScopedLogin(Pkcs11Library& library, CK_SESSION_HANDLE session, const std::string& pin)
    : library(library), session(session) {
    library.login(session, pin);
}

ScopedLogin::ScopedLogin(Pkcs11Library& library, CK_SESSION_HANDLE session,
                         const std::function<void()>& logIn)
    : library(library), session(session) {
    logIn();
}

ScopedLogin::~ScopedLogin() {
    try {
        library.logout(session);
    } catch (...) {
    }
}

}  // namespace DigitalSignature::Gui

#include "card/ScopedResources.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

// Closing calls never throw out of a destructor: the card may be gone by then, and an error
// already on its way to the caller must not be replaced.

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

ScopedLogin::~ScopedLogin() {
    try {
        library.logout(session);
    } catch (...) {
    }
}

}  // namespace DigitalSignature::Gui

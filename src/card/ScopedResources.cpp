#include "card/ScopedResources.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace DigitalSignature::Gui {

// Closing calls never throw out of a destructor: the card may be gone by then, and an error
// already on its way to the caller must not be replaced.

namespace {

bool isGoneCode(const std::string& code) {
    return code == "CKR_TOKEN_NOT_PRESENT" || code == "CKR_DEVICE_REMOVED" || code == "CKR_SLOT_ID_INVALID";
}

// One look: the token's flags, then the slots with a token (the two-call listing makes a module look
// at its readers again). A module that cannot tell counts as "present".
bool presentNow(Pkcs11Library& library, CK_SLOT_ID slot) {
    try {
        library.tokenFlags(slot);
        const std::vector<CK_SLOT_ID> present = library.getSlotList();
        return std::find(present.begin(), present.end(), slot) != present.end();
    } catch (const std::runtime_error& error) {
        return !isGoneCode(error.what());
    }
}

}  // namespace

bool tokenStillPresent(Pkcs11Library& library, CK_SLOT_ID slot) {
    // The reader reports a card that stopped answering as removed only a few hundred milliseconds
    // later, so a card still listed is asked again a little later, for about a second in all.
    constexpr int looks = 4;
    for (int look = 0; look < looks; ++look) {
        if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!presentNow(library, slot)) return false;
    }
    return true;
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

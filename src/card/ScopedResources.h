#pragma once

#include "card/Pkcs11Library.h"

#include <string>
#include <vector>

namespace DigitalSignature::Gui {

// Initializes the module for one card operation and finalizes it again.
class ScopedHsm {
public:
    explicit ScopedHsm(Pkcs11Library& library);
    ~ScopedHsm();
    ScopedHsm(const ScopedHsm&) = delete;
    ScopedHsm& operator=(const ScopedHsm&) = delete;

private:
    Pkcs11Library& library;
};

// Opens a read-only session on the slot at the given index among slots with a token present.
class ScopedSession {
public:
    ScopedSession(Pkcs11Library& library, int slotIndex);
    ~ScopedSession();
    ScopedSession(const ScopedSession&) = delete;
    ScopedSession& operator=(const ScopedSession&) = delete;

    CK_SESSION_HANDLE handle() const { return session; }
    CK_SLOT_ID slot() const { return slotId; }

private:
    Pkcs11Library& library;
    std::vector<CK_SLOT_ID> slots;
    CK_SLOT_ID slotId = 0;
    CK_SESSION_HANDLE session = 0;
};

// Logs the user in for one card operation; the PIN goes to the card only.
class ScopedLogin {
public:
    ScopedLogin(Pkcs11Library& library, CK_SESSION_HANDLE session, const std::string& pin);
    ~ScopedLogin();
    ScopedLogin(const ScopedLogin&) = delete;
    ScopedLogin& operator=(const ScopedLogin&) = delete;

private:
    Pkcs11Library& library;
    CK_SESSION_HANDLE session;
};

}  // namespace DigitalSignature::Gui

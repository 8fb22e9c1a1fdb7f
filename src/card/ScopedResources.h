#pragma once

#include "card/Pkcs11Library.h"

#include <functional>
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

// Whether the slot still holds its token, asked after a card call failed: a card pulled during its
// own operation is then told as CKR_DEVICE_REMOVED rather than as whatever the module made of it.
bool tokenStillPresent(Pkcs11Library& library, CK_SLOT_ID slot);

// Logs the user in for one card operation; the PIN goes to the card only.
class ScopedLogin {
public:
    ScopedLogin(Pkcs11Library& library, CK_SESSION_HANDLE session, const std::string& pin);
    // `logIn` makes the login (a PIN pad's, or one that tells a locked card); logged out the same way.
    ScopedLogin(Pkcs11Library& library, CK_SESSION_HANDLE session, const std::function<void()>& logIn);
    ~ScopedLogin();
    ScopedLogin(const ScopedLogin&) = delete;
    ScopedLogin& operator=(const ScopedLogin&) = delete;

private:
    Pkcs11Library& library;
    CK_SESSION_HANDLE session;
};

}  // namespace DigitalSignature::Gui

#pragma once

#include <p11-kit/pkcs11.h>

#include <optional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

// One certificate object of a card: its CKA_ID and CKA_VALUE bytes.
struct TokenObject {
    std::string identifier;
    std::string value;
};

// The private key that matched a wanted CKA_ID.
struct FoundKey {
    CK_OBJECT_HANDLE handle = 0;
    CK_KEY_TYPE keyType = 0;
};

// What the agent does with one vendor PKCS#11 module. Two sides carry it out: HostedModule calls the
// module loaded into its own process (the card host), Pkcs11Library sends each operation to that host
// (HostProtocol.h), which answers it with the same operation of its HostedModule. Declaring them once
// keeps the two sides, and the wire between them, from drifting apart.
//
// Every failure is a std::runtime_error whose message is the error code: the module's CKR_ names and
// the loader's WIN32_ERROR_<n>.
class CardOperations {
public:
    // Thrown by the RSA signature when the token's SHA-256 digest is not 32 bytes long.
    static constexpr const char* digestLengthInvalid = "DIGEST_LENGTH_INVALID";

    // The name of a failing return value (or CKR_UNKNOWN_ERROR) as a runtime_error.
    static void check(CK_RV rv);

    virtual ~CardOperations() = default;
    CardOperations(const CardOperations&) = delete;
    CardOperations& operator=(const CardOperations&) = delete;

    // PKCS11_LIBRARY_HAS_ALREADY_LOADED for a second module.
    virtual void load(const std::string& fileName) = 0;
    // Looks the export up in the module; WIN32_ERROR_127 when it lacks it.
    virtual void resolve(const char* exportName) = 0;
    virtual bool isLoaded() const = 0;

    virtual void initialize() = 0;
    virtual void finalize() = 0;
    virtual std::vector<CK_SLOT_ID> getSlotList() = 0;
    virtual CK_SESSION_HANDLE openSession(CK_SLOT_ID slot) = 0;
    virtual void closeSession(CK_SESSION_HANDLE session) = 0;
    // C_Login as `userType`; a null `pin` leaves the PIN to the reader's own PIN pad.
    virtual void login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const std::string* pin) = 0;
    // Whether the key reports CKA_ALWAYS_AUTHENTICATE true (a PIN before every signature). A key that
    // does not have the attribute, or does not let it be read, does not.
    virtual bool alwaysAuthenticate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) = 0;
    // The flags of the token in the slot (C_GetTokenInfo); none when the module does not export
    // the function, so such a module is used as before.
    virtual std::optional<CK_FLAGS> tokenFlags(CK_SLOT_ID slot) = 0;
    virtual void logout(CK_SESSION_HANDLE session) = 0;

    virtual std::vector<TokenObject> findCertificates(CK_SESSION_HANDLE session,
                                                      CK_OBJECT_CLASS objectClass) = 0;
    // KEY_NOT_FOUND when no object of the class has exactly this CKA_ID.
    virtual FoundKey findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                             const std::string& identifier) = 0;

    // The token hashes (SHA-256) and signs a PKCS #1 v1.5 DigestInfo.
    virtual std::string signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) = 0;
    // The token hashes (SHA-384) and signs; the result is the raw r||s of CKM_ECDSA.
    virtual std::string signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                  const std::string& data) = 0;
    // The same signatures in two steps, so that the agent can act between them (a context login): the
    // token's digest and C_SignInit, keeping what C_Sign is to take; then C_Sign on it. A finish
    // without a started signature of that session is CKR_OPERATION_NOT_INITIALIZED.
    virtual void signInitRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) = 0;
    virtual void signInitEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) = 0;
    virtual std::string signFinish(CK_SESSION_HANDLE session) = 0;

protected:
    CardOperations() = default;
};

}  // namespace DigitalSignature::Gui

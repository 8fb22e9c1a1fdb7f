#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

class ModuleHandle;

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

// One vendor PKCS#11 module. Not thread-safe: callers hold the Client's lock.
// Every failure is a std::runtime_error whose message is the error code.
class Pkcs11Library {
public:
    // Thrown by signRsa when the token's SHA-256 digest is not 32 bytes long.
    static constexpr const char* digestLengthInvalid = "DIGEST_LENGTH_INVALID";

    Pkcs11Library();
    ~Pkcs11Library();
    Pkcs11Library(const Pkcs11Library&) = delete;
    Pkcs11Library& operator=(const Pkcs11Library&) = delete;

    void load(const std::string& fileName);
    void* resolve(const char* exportName);
    // The name of a failing return value (or CKR_UNKNOWN_ERROR) as a runtime_error.
    static void check(CK_RV rv);

    void initialize();
    void finalize();
    std::vector<CK_SLOT_ID> getSlotList();
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot);
    void closeSession(CK_SESSION_HANDLE session);
    void login(CK_SESSION_HANDLE session, const std::string& pin);
    // C_Login as `userType`; a null `pin` leaves the PIN to the reader's own PIN pad.
    void login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const std::string* pin);
    // Whether the key reports CKA_ALWAYS_AUTHENTICATE true (a PIN before every signature). A key that
    // does not have the attribute, or does not let it be read, does not.
    bool alwaysAuthenticate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
    // The flags of the token in the slot (C_GetTokenInfo); none when the module does not export
    // the function, so such a module is used as before.
    std::optional<CK_FLAGS> tokenFlags(CK_SLOT_ID slot);
    void logout(CK_SESSION_HANDLE session);

    std::vector<TokenObject> findCertificates(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass);
    // KEY_NOT_FOUND when no object of the class has exactly this CKA_ID.
    FoundKey findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::string& identifier);

    // Runs between a successful C_SignInit and C_Sign (the context login of a key that asks for its
    // PIN before every signature); what it throws ends the signature.
    using AfterSignInit = std::function<void()>;

    // The token hashes (SHA-256) and signs a PKCS #1 v1.5 DigestInfo.
    std::string signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data,
                        const AfterSignInit& afterSignInit = nullptr);
    // The token hashes (SHA-384) and signs; the result is the raw r||s of CKM_ECDSA.
    std::string signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data,
                          const AfterSignInit& afterSignInit = nullptr);

    bool isLoaded() const;

    // One slot per function of the 2.x interface, in the order the standard describes them.
    static constexpr std::size_t entryPointCount = 68;

private:
    template <typename Function>
    Function entryPoint(std::size_t slot);

    std::string digestOnToken(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                              CK_ULONG digestBufferLength, const std::string& data, CK_ULONG& reportedLength);
    std::string signOnToken(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                            const std::string& input, const AfterSignInit& afterSignInit);
    // Enumerates the objects of a class one at a time; `readObject(handle, done)` reads one and
    // returns its C_GetAttributeValue result, setting `done` to end the search early.
    template <typename ReadObject>
    void searchObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, ReadObject readObject);

    std::unique_ptr<ModuleHandle> module;
    std::array<void*, entryPointCount> entryPoints{};
};

}  // namespace DigitalSignature::Gui

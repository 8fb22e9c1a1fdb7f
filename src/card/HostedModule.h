#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstddef>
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

// One vendor PKCS#11 module loaded into this process and called directly: the card host's side of
// Pkcs11Library, whose operations (described there) it carries out with the module's own functions,
// each looked up once by its export name. Not thread-safe. Every failure is a std::runtime_error whose
// message is the error code.
class HostedModule {
public:
    // Thrown by signRsa when the token's SHA-256 digest is not 32 bytes long.
    static constexpr const char* digestLengthInvalid = "DIGEST_LENGTH_INVALID";

    HostedModule();
    ~HostedModule();
    HostedModule(const HostedModule&) = delete;
    HostedModule& operator=(const HostedModule&) = delete;

    void load(const std::string& fileName);
    void* resolve(const char* exportName);
    static void check(CK_RV rv);

    void initialize();
    void finalize();
    std::vector<CK_SLOT_ID> getSlotList();
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot);
    void closeSession(CK_SESSION_HANDLE session);
    void login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const std::string* pin);
    bool alwaysAuthenticate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
    std::optional<CK_FLAGS> tokenFlags(CK_SLOT_ID slot);
    void logout(CK_SESSION_HANDLE session);
    std::vector<TokenObject> findCertificates(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass);
    FoundKey findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::string& identifier);
    std::string signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data);
    std::string signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data);
    // A signature in two steps, so that the agent can act between them (a context login): the token's
    // digest and C_SignInit, keeping what C_Sign is to take; then C_Sign on it. A finish without a
    // started signature of that session is CKR_OPERATION_NOT_INITIALIZED.
    void signInitRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data);
    void signInitEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data);
    std::string signFinish(CK_SESSION_HANDLE session);

    bool isLoaded() const;

    // One slot per function of the 2.x interface, in the order the standard describes them.
    static constexpr std::size_t entryPointCount = 68;

private:
    template <typename Function>
    Function entryPoint(std::size_t slot);

    std::string digestOnToken(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                              CK_ULONG digestBufferLength, const std::string& data, CK_ULONG& reportedLength);
    void signInitOnToken(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                         std::string input);
    // Enumerates the objects of a class one at a time; `readObject(handle, done)` reads one and
    // returns its C_GetAttributeValue result, setting `done` to end the search early.
    template <typename ReadObject>
    void searchObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, ReadObject readObject);

    std::unique_ptr<ModuleHandle> module;
    std::array<void*, entryPointCount> entryPoints{};

    // The signature C_SignInit started and C_Sign has not yet taken.
    struct StartedSignature {
        CK_SESSION_HANDLE session = 0;
        std::string input;
    };
    std::optional<StartedSignature> started;
};

}  // namespace DigitalSignature::Gui

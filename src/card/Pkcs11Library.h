#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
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
class Pkcs11Library {
public:
    Pkcs11Library();
    ~Pkcs11Library();
    Pkcs11Library(const Pkcs11Library&) = delete;
    Pkcs11Library& operator=(const Pkcs11Library&) = delete;

    void load(const std::string& fileName);
    void* resolve(const char* exportName);
    static void check(CK_RV rv);

    void initialize();
    void finalize();
    std::vector<CK_SLOT_ID> getSlotList();
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot);
    void closeSession(CK_SESSION_HANDLE session);
    void login(CK_SESSION_HANDLE session, const std::string& pin);
    void logout(CK_SESSION_HANDLE session);

    std::vector<TokenObject> findCertificates(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass);
    FoundKey findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, const std::string& identifier);

    std::string signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data);
    std::string signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data);

    bool isLoaded() const;

private:
    // Filled lazily by export name, one slot per function of the 2.x interface.
    static constexpr size_t entryPointCount = 68;

    template <typename Function>
    Function entryPoint(size_t slot, const char* exportName);

    ModuleHandle* module = nullptr;
    std::array<void*, entryPointCount> entryPoints{};
};

}  // namespace DigitalSignature::Gui

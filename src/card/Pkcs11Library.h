#pragma once

#include "card/HostProtocol.h"
#include "card/HostedModule.h"

#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

class ChildProcesses;
class ModuleConnection;

// One vendor PKCS#11 module. The module itself lives in a card host process of the agent's
// (ModuleConnection.h): a module that crashes or a card that stops answering costs only the request
// that was using it. Not thread-safe: callers hold the Client's lock.
//
// Every failure is a std::runtime_error whose message is the error code: the module's CKR_ names and
// the loader's WIN32_ERROR_<n> exactly as the host met them, SMART_CARD_NOT_RESPONDING when the host
// did not answer within the call's limit or went away (it is ended then), and SERVICE_STOPPING
// (Poco::Exception) when the agent is stopping.
//
// Limits: an ordinary call gets cardCallLimit, 10 s. The slowest legitimate calls are a vendor
// module's C_Initialize looking for its readers and an RSA signature on an old card, a few seconds
// each; beyond 10 s a page's user takes the agent for hung. A login that leaves the PIN to the
// reader's keypad gets readerEntryLimit, 90 s: a person types there, and readers end their own PIN
// entry after 30 to 60 s.
class Pkcs11Library {
public:
    static constexpr const char* digestLengthInvalid = HostedModule::digestLengthInvalid;
    static constexpr const char* notRespondingCode = DigitalSignature::Gui::notRespondingCode;

    static constexpr std::chrono::milliseconds cardCallLimit{10000};
    static constexpr std::chrono::milliseconds readerEntryLimit{90000};

    enum class Placement { cardHost, inProcess };

    // The host is started as one of `children` (stopping the agent ends it with the helpers).
    explicit Pkcs11Library(std::shared_ptr<ChildProcesses> children = nullptr,
                           Placement placement = defaultPlacement());
    ~Pkcs11Library();
    Pkcs11Library(const Pkcs11Library&) = delete;
    Pkcs11Library& operator=(const Pkcs11Library&) = delete;

    // Starts the host and loads the module there.
    void load(const std::string& fileName);
    // Looks the export up in the module; WIN32_ERROR_127 when it lacks it.
    void resolve(const char* exportName);
    // The name of a failing return value (or CKR_UNKNOWN_ERROR) as a runtime_error.
    static void check(CK_RV rv);

    // Every card operation starts here: after a host was given up, a fresh one is started and the
    // module loaded again, so the next request works as if nothing had happened.
    void initialize();
    void finalize();
    std::vector<CK_SLOT_ID> getSlotList();
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot);
    void closeSession(CK_SESSION_HANDLE session);
    void login(CK_SESSION_HANDLE session, const std::string& pin);
    // C_Login as `userType`; a null `pin` leaves the PIN to the reader's own PIN pad (and gets
    // readerEntryLimit).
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

    static constexpr std::size_t entryPointCount = HostedModule::entryPointCount;

    // Test hook: shorter limits, so that tests of a hung module need not wait for the real ones.
    static void setCallLimitsForTesting(std::chrono::milliseconds card, std::chrono::milliseconds reader);
    // Benchmark hook: where libraries made from now on keep their module (a card host unless changed).
    static void setDefaultPlacementForTesting(Placement placement);
    static Placement defaultPlacement();

private:
    // Sends the request and returns the reader positioned on the results; a `failed` answer raises
    // its error code.
    WireReader call(const WireWriter& request, std::chrono::milliseconds limit);
    WireReader call(const WireWriter& request);
    void connect();
    // In one call, or with a callback in two (`startCall`, then signFinish) with the callback between.
    std::string sign(HostCall wholeCall, HostCall startCall, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                     const std::string& data, const AfterSignInit& afterSignInit);

    std::shared_ptr<ChildProcesses> children;
    Placement placement;
    std::string fileName;  // empty until loaded
    std::unique_ptr<ModuleConnection> connection;
};

}  // namespace DigitalSignature::Gui

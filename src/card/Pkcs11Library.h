#pragma once

#include "card/CardOperations.h"
#include "card/HostProtocol.h"
#include "card/ModuleConnection.h"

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

// One vendor PKCS#11 module. The module itself lives in a card host process of the agent's
// (ModuleConnection.h): a module that crashes or a card that stops answering costs only the request
// that was using it. Not thread-safe: callers hold the Client's lock.
//
// Failures are those of the card operations exactly as the host met them, SMART_CARD_NOT_RESPONDING
// when the host did not answer within the call's limit or went away (it is ended then), and
// SERVICE_STOPPING (Poco::Exception) when the agent is stopping.
//
// Limits: an ordinary call gets cardCallLimit, 10 s. The slowest legitimate calls are a vendor
// module's C_Initialize looking for its readers and an RSA signature on an old card, a few seconds
// each; beyond 10 s a page's user takes the agent for hung. A login that leaves the PIN to the
// reader's keypad gets readerEntryLimit, 90 s: a person types there, and readers end their own PIN
// entry after 30 to 60 s.
class Pkcs11Library final : public CardOperations {
public:
    static constexpr const char* notRespondingCode = DigitalSignature::Gui::notRespondingCode;

    static constexpr std::chrono::milliseconds cardCallLimit{10000};
    static constexpr std::chrono::milliseconds readerEntryLimit{90000};

    enum class Placement { cardHost, inProcess };

    // The host is started as one of `children` (stopping the agent ends it with the helpers).
    explicit Pkcs11Library(std::shared_ptr<ChildProcesses> children = nullptr,
                           Placement placement = defaultPlacement());
    // Test hook: every host this library starts is what `connector` returns (a stand-in host program).
    using Connector = std::function<std::unique_ptr<ModuleConnection>()>;
    explicit Pkcs11Library(Connector connector);
    ~Pkcs11Library() override;

    // Starts the host and loads the module there.
    void load(const std::string& fileName) override;
    void resolve(const char* exportName) override;
    bool isLoaded() const override;

    // Every card operation starts here: after a host was given up, a fresh one is started and the
    // module loaded again, so the next request works as if nothing had happened.
    void initialize() override;
    void finalize() override;
    std::vector<CK_SLOT_ID> getSlotList() override;
    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot) override;
    void closeSession(CK_SESSION_HANDLE session) override;
    void login(CK_SESSION_HANDLE session, const std::string& pin);
    // A login left to the reader's PIN pad gets readerEntryLimit.
    void login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const std::string* pin) override;
    bool alwaysAuthenticate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) override;
    std::optional<CK_FLAGS> tokenFlags(CK_SLOT_ID slot) override;
    void logout(CK_SESSION_HANDLE session) override;

    std::vector<TokenObject> findCertificates(CK_SESSION_HANDLE session,
                                              CK_OBJECT_CLASS objectClass) override;
    FoundKey findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                     const std::string& identifier) override;

    // One round trip each.
    std::string signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) override;
    std::string signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) override;
    void signInitRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) override;
    void signInitEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) override;
    std::string signFinish(CK_SESSION_HANDLE session) override;

    // Runs between a successful C_SignInit and C_Sign (the context login of a key that asks for its
    // PIN before every signature); what it throws ends the signature.
    using AfterSignInit = std::function<void()>;
    // Without a callback in one round trip, with one in two (signInit, then signFinish) with the
    // callback between.
    std::string signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data,
                        const AfterSignInit& afterSignInit);
    std::string signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data,
                          const AfterSignInit& afterSignInit);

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
    // Starts a host and loads the module there: in the 32-bit host when the module is a 32-bit DLL
    // that the agent's own host refused and the 32-bit host is installed.
    void connectAndLoad(const std::string& name);
    std::string sign(HostCall call, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data);
    void signInit(HostCall call, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data);
    // Starts the signature with `startCall`, runs the callback, then finishes it.
    std::string signAround(HostCall startCall, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                           const std::string& data, const AfterSignInit& afterSignInit);

    std::shared_ptr<ChildProcesses> children;
    Placement placement;
    HostWordSize hostWordSize = HostWordSize::own;
    Connector connector;
    std::string fileName;  // empty until loaded
    std::unique_ptr<ModuleConnection> connection;
};

}  // namespace DigitalSignature::Gui

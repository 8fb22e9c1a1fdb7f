/*
 * Turns card operations into request messages for one PKCS#11 module behind a ModuleConnection and
 * decodes the answers. An operation builds its request, passes it through call(), which splits
 * success from an error code, and reads the result fields in the order they were written. load()
 * must come first: it starts the connection and keeps the module name, which initialize() uses to
 * start again once a failed exchange has dropped the connection. The other operations do not
 * reconnect.
 */
#include "card/Pkcs11Library.h"

#include "card/HostProtocol.h"
#include "card/ModuleConnection.h"

#include <Poco/Exception.h>

#include <atomic>
#include <stdexcept>
#include <utility>

namespace DigitalSignature::Gui {

namespace {

// Limits are kept as millisecond counts in atomics, so a thread can read them while another sets
// them. They are read at each call, so a change also reaches libraries that already exist; the
// placement is read only when a library is constructed.
std::atomic<long long> cardLimitMilliseconds{Pkcs11Library::cardCallLimit.count()};
std::atomic<long long> readerLimitMilliseconds{Pkcs11Library::readerEntryLimit.count()};
std::atomic<Pkcs11Library::Placement> placementOfNewLibraries{Pkcs11Library::Placement::cardHost};

std::chrono::milliseconds cardLimit() {
    return std::chrono::milliseconds(cardLimitMilliseconds.load());
}

WireWriter request(HostCall call) {
    WireWriter writer;
    writer.call(call);
    return writer;
}

// An answer that carries one byte string (a signature).
std::string onlyBytes(WireReader answer) {
    // The reader is taken by value because reading moves it forward. end() comes after the last
    // expected field, here the single byte string.
    std::string value = answer.bytes();
    answer.end();
    return value;
}

}  // namespace

void Pkcs11Library::setCallLimitsForTesting(std::chrono::milliseconds card,
                                            std::chrono::milliseconds reader) {
    cardLimitMilliseconds = card.count();
    readerLimitMilliseconds = reader.count();
}

void Pkcs11Library::setDefaultPlacementForTesting(Placement placement) {
    placementOfNewLibraries = placement;
}

Pkcs11Library::Placement Pkcs11Library::defaultPlacement() {
    return placementOfNewLibraries.load();
}

// No host is started here; that waits for load(), so constructing a library costs nothing and
// cannot fail on a missing host.
Pkcs11Library::Pkcs11Library(std::shared_ptr<ChildProcesses> children, Placement placement)
    : children(std::move(children)), placement(placement) {}

// inProcess matters even though connect() asks the connector first: it keeps connectAndLoad() from
// trying the 32-bit host, so a refusal reaches the caller unchanged.
Pkcs11Library::Pkcs11Library(Connector connector)
    : placement(Placement::inProcess), connector(std::move(connector)) {}

Pkcs11Library::~Pkcs11Library() = default;

bool Pkcs11Library::isLoaded() const {
    return !fileName.empty();
}

void Pkcs11Library::connect() {
    if (connector) {
        connection = connector();
        return;
    }
    // hostWordSize is read at this moment, so a caller that wants the other host must set it
    // before calling. Assigning also destroys the connection held until now, but only after the
    // new one exists.
    connection = placement == Placement::inProcess ? connectInProcess()
                                                   : connectCardHost(children.get(), hostWordSize);
}

void Pkcs11Library::connectAndLoad(const std::string& name) {
    connect();
    try {
        // A module that cannot be loaded is reported as a failed answer, which call() raises as a
        // runtime_error whose text is the code; that text is what the handler compares.
        call(request(HostCall::load).bytes(name)).end();
    } catch (const std::runtime_error& failure) {
        // The host of the agent's word size cannot load a 32-bit vendor DLL; the 32-bit host can.
        if (std::string(failure.what()) != "PKCS11_LIBRARY_IS_32_BIT" || placement != Placement::cardHost ||
            hostWordSize == HostWordSize::bits32 || !cardHost32Present()) {
            throw;
        }
        // The choice stays for the life of the object: when initialize() later reconnects, it goes
        // straight to the 32-bit host without being refused first.
        hostWordSize = HostWordSize::bits32;
        try {
            connect();
        } catch (const Poco::SystemException&) {
            // A system that cannot start 32-bit programs: the module's word size is the answer.
            hostWordSize = HostWordSize::own;
            throw std::runtime_error("PKCS11_LIBRARY_IS_32_BIT");
        }
        call(request(HostCall::load).bytes(name)).end();
    }
}

WireReader Pkcs11Library::call(const WireWriter& message, std::chrono::milliseconds limit) {
    // Without a connection the call fails at once instead of starting a host, because a new host
    // would know none of the sessions and handles in the request. Cleanup calls such as logout()
    // and finalize() therefore end quickly after a host was lost.
    if (!connection) throw std::runtime_error(notRespondingCode);
    std::string answer;
    try {
        answer = connection->exchange(message.message(), limit);
    } catch (...) {
        // A host that did not answer is of no use any more; it has been ended.
        connection.reset();
        throw;
    }
    try {
        WireReader reader(std::move(answer));
        // The first byte is the outcome. For openSession, a done byte is followed by the u64
        // handle, and the returned reader stands on that handle. With another outcome the rest is
        // one error code, thrown below; the connection is kept then, since the host did answer.
        if (static_cast<HostOutcome>(reader.u8()) == HostOutcome::done) return reader;
        const std::string code = reader.bytes();
        reader.end();
        throw std::runtime_error(code);
    } catch (const MalformedMessage&) {
        // An answer whose outcome or error code cannot be read means the two sides no longer agree
        // on the stream, so the connection is dropped as after a failed exchange.
        connection.reset();
        throw;
    }
}

WireReader Pkcs11Library::call(const WireWriter& message) {
    return call(message, cardLimit());
}

void Pkcs11Library::load(const std::string& name) {
    if (isLoaded()) throw std::runtime_error("PKCS11_LIBRARY_HAS_ALREADY_LOADED");
    connectAndLoad(name);
    // Set only after loading succeeded: isLoaded() tests this name, so after a failed load the
    // library still counts as not loaded and load() may be called again.
    fileName = name;
}

void Pkcs11Library::resolve(const char* exportName) {
    if (!isLoaded()) throw std::logic_error("PKCS#11 module not loaded");
    call(request(HostCall::resolve).bytes(exportName)).end();
}

void Pkcs11Library::initialize() {
    // Both conditions are needed: a live connection is reused with its module, and without a
    // remembered name there is nothing to load again.
    if (!connection && isLoaded()) connectAndLoad(fileName);
    call(request(HostCall::initialize)).end();
}

void Pkcs11Library::finalize() {
    call(request(HostCall::finalize)).end();
}

std::vector<CK_SLOT_ID> Pkcs11Library::getSlotList() {
    WireReader answer = call(request(HostCall::getSlotList));
    // Each slot is a u64.
    std::vector<CK_SLOT_ID> slots(answer.count(8));
    // Numbers travel as 64 bits whatever the width of CK_ULONG, which is 32 bits on Windows and in
    // 32-bit programs, so hosts of either word size use the same messages. The cast narrows to the
    // local type.
    for (CK_SLOT_ID& slot : slots) slot = static_cast<CK_SLOT_ID>(answer.u64());
    answer.end();
    return slots;
}

CK_SESSION_HANDLE Pkcs11Library::openSession(CK_SLOT_ID slot) {
    WireReader answer = call(request(HostCall::openSession).u64(slot));
    const auto session = static_cast<CK_SESSION_HANDLE>(answer.u64());
    answer.end();
    return session;
}

void Pkcs11Library::closeSession(CK_SESSION_HANDLE session) {
    call(request(HostCall::closeSession).u64(session)).end();
}

void Pkcs11Library::login(CK_SESSION_HANDLE session, const std::string& pin) {
    login(session, CKU_USER, &pin);
}

void Pkcs11Library::login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const std::string* pin) {
    // A null PIN and an empty one differ. Null sends flag 0 and waits up to 90,000 ms by default;
    // an empty string sends flag 1 and gets the ordinary 10,000 ms. The byte string is sent in
    // both cases, so the message keeps one layout.
    const auto limit =
        pin == nullptr ? std::chrono::milliseconds(readerLimitMilliseconds.load()) : cardLimit();
    call(
        request(HostCall::login).u64(session).u64(userType).u8(pin ? 1 : 0).bytes(pin ? *pin : std::string()),
        limit)
        .end();
}

bool Pkcs11Library::alwaysAuthenticate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    WireReader answer = call(request(HostCall::alwaysAuthenticate).u64(session).u64(key));
    const bool always = answer.u8() != 0;
    answer.end();
    return always;
}

std::optional<CK_FLAGS> Pkcs11Library::tokenFlags(CK_SLOT_ID slot) {
    WireReader answer = call(request(HostCall::tokenFlags).u64(slot));
    const bool known = answer.u8() != 0;
    // The flags field is read even when the first byte says they are unknown, because the answer
    // has the same layout either way; the value is then discarded.
    const auto flags = static_cast<CK_FLAGS>(answer.u64());
    answer.end();
    if (!known) return std::nullopt;
    return flags;
}

void Pkcs11Library::logout(CK_SESSION_HANDLE session) {
    call(request(HostCall::logout).u64(session)).end();
}

std::vector<TokenObject> Pkcs11Library::findCertificates(CK_SESSION_HANDLE session,
                                                         CK_OBJECT_CLASS objectClass) {
    WireReader answer = call(request(HostCall::findCertificates).u64(session).u64(objectClass));
    // Each object is two byte strings, at least their two lengths.
    std::vector<TokenObject> objects(answer.count(8));
    for (TokenObject& object : objects) {
        // The identifier comes before the value on the wire; swapping these reads would exchange
        // the two without any error.
        object.identifier = answer.bytes();
        object.value = answer.bytes();
    }
    answer.end();
    return objects;
}

FoundKey Pkcs11Library::findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                const std::string& identifier) {
    WireReader answer = call(request(HostCall::findKey).u64(session).u64(objectClass).bytes(identifier));
    FoundKey key;
    key.handle = static_cast<CK_OBJECT_HANDLE>(answer.u64());
    key.keyType = static_cast<CK_KEY_TYPE>(answer.u64());
    answer.end();
    return key;
}

std::string Pkcs11Library::sign(HostCall wholeCall, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                const std::string& data) {
    return onlyBytes(call(request(wholeCall).u64(session).u64(key).bytes(data)));
}

void Pkcs11Library::signInit(HostCall startCall, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                             const std::string& data) {
    call(request(startCall).u64(session).u64(key).bytes(data)).end();
}

std::string Pkcs11Library::signAround(HostCall startCall, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                      const std::string& data, const AfterSignInit& afterSignInit) {
    // The data goes out with the start call, so signFinish() needs only the session. If the
    // callback throws, signFinish() is not reached and no signature is returned.
    signInit(startCall, session, key, data);
    afterSignInit();
    return signFinish(session);
}

std::string Pkcs11Library::signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) {
    return sign(HostCall::signRsa, session, key, data);
}

std::string Pkcs11Library::signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key,
                                     const std::string& data) {
    return sign(HostCall::signEcdsa, session, key, data);
}

void Pkcs11Library::signInitRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) {
    signInit(HostCall::signInitRsa, session, key, data);
}

void Pkcs11Library::signInitEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) {
    signInit(HostCall::signInitEcdsa, session, key, data);
}

std::string Pkcs11Library::signFinish(CK_SESSION_HANDLE session) {
    return onlyBytes(call(request(HostCall::signFinish).u64(session)));
}

std::string Pkcs11Library::signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data,
                                   const AfterSignInit& afterSignInit) {
    // An empty std::function throws when called, so it is tested first and takes the single round
    // trip.
    if (!afterSignInit) return signRsa(session, key, data);
    return signAround(HostCall::signInitRsa, session, key, data, afterSignInit);
}

std::string Pkcs11Library::signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data,
                                     const AfterSignInit& afterSignInit) {
    if (!afterSignInit) return signEcdsa(session, key, data);
    return signAround(HostCall::signInitEcdsa, session, key, data, afterSignInit);
}

}  // namespace DigitalSignature::Gui

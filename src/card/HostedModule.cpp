/*
 * Drives a PKCS#11 module inside the current process. A card operation picks a slot, `entryPoint`
 * turns that slot into an export name, looks it up on first use and keeps the address, and the
 * module's result code goes to `check` in nearly all cases. `load` has to come first, since a
 * lookup without a module raises. Signing has two halves that share `started`: the first hashes
 * the data on the token and starts the signature, the second hands over the kept input and takes
 * the signature.
 */
#include "card/HostedModule.h"

#include "platform/Module.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

namespace {

// Sizes both the name table and the address cache, which share one index.
constexpr std::size_t entryPointCount = 68;

// The functions of the 2.x interface in the order the standard describes them; an entry point's
// slot is its position here.
constexpr const char* entryPointNames[entryPointCount] = {
    // general purpose
    "C_Initialize", "C_Finalize", "C_GetInfo", "C_GetFunctionList",
    // slot and token management
    "C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo", "C_WaitForSlotEvent", "C_GetMechanismList",
    "C_GetMechanismInfo", "C_InitToken", "C_InitPIN", "C_SetPIN",
    // session management
    "C_OpenSession", "C_CloseSession", "C_CloseAllSessions", "C_GetSessionInfo", "C_GetOperationState",
    "C_SetOperationState", "C_Login", "C_Logout",
    // object management
    "C_CreateObject", "C_CopyObject", "C_DestroyObject", "C_GetObjectSize", "C_GetAttributeValue",
    "C_SetAttributeValue", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
    // encryption and decryption
    "C_EncryptInit", "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit", "C_Decrypt",
    "C_DecryptUpdate", "C_DecryptFinal",
    // message digesting
    "C_DigestInit", "C_Digest", "C_DigestUpdate", "C_DigestKey", "C_DigestFinal",
    // signing and verifying
    "C_SignInit", "C_Sign", "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
    "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal", "C_VerifyRecoverInit", "C_VerifyRecover",
    // dual-function cryptographic functions
    "C_DigestEncryptUpdate", "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
    // key management
    "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey",
    // random number generation
    "C_SeedRandom", "C_GenerateRandom",
    // parallel function management
    "C_GetFunctionStatus", "C_CancelFunction"};

// Runs at compile time for the constants below. "C_Sign" does not match "C_SignInit" at 43,
// because one name has ended where the other has an 'I'; it matches at 44, where both end
// together.
constexpr std::size_t slotOf(const char* name) {
    for (std::size_t i = 0; i < entryPointCount; ++i) {
        const char* a = entryPointNames[i];
        const char* b = name;
        while (*a && *a == *b) ++a, ++b;
        // The two characters are equal here only if both names have reached their terminator.
        if (*a == *b) return i;
    }
    // Reaching a throw in a constant expression is a compile error, so a misspelt name below does
    // not build.
    throw std::logic_error("not a PKCS#11 function");
}

// The sixteen functions this system calls.
enum Slot : std::size_t {
    initializeSlot = slotOf("C_Initialize"),
    finalizeSlot = slotOf("C_Finalize"),
    getSlotListSlot = slotOf("C_GetSlotList"),
    openSessionSlot = slotOf("C_OpenSession"),
    closeSessionSlot = slotOf("C_CloseSession"),
    loginSlot = slotOf("C_Login"),
    logoutSlot = slotOf("C_Logout"),
    getAttributeValueSlot = slotOf("C_GetAttributeValue"),
    findObjectsInitSlot = slotOf("C_FindObjectsInit"),
    findObjectsSlot = slotOf("C_FindObjects"),
    findObjectsFinalSlot = slotOf("C_FindObjectsFinal"),
    digestInitSlot = slotOf("C_DigestInit"),
    digestUpdateSlot = slotOf("C_DigestUpdate"),
    digestFinalSlot = slotOf("C_DigestFinal"),
    signInitSlot = slotOf("C_SignInit"),
    signSlot = slotOf("C_Sign"),
    getTokenInfoSlot = slotOf("C_GetTokenInfo"),
};
// Pins the order in the middle of the table: 7 == 6 + 1.
static_assert(slotOf("C_WaitForSlotEvent") == slotOf("C_GetTokenInfo") + 1);
// The last name must sit at 67. With one name dropped it would move to 66 and the table would end
// in a null pointer, which the array size alone does not reveal.
static_assert(slotOf("C_CancelFunction") == entryPointCount - 1);

// PKCS #1 (RFC 8017, 9.2): DER prefix of a SHA-256 DigestInfo.
constexpr unsigned char sha256DigestInfoPrefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                                    0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                                    0x01, 0x05, 0x00, 0x04, 0x20};
// Digest sizes in bytes: 256 / 8 = 32 and, below, 384 / 8 = 48.
constexpr CK_ULONG sha256Length = 32;
constexpr CK_ULONG sha384Length = 48;
// An RSA signature is as long as the modulus, so this holds one of up to 1024 * 8 = 8192 bits.
constexpr CK_ULONG signatureBufferLength = 1024;

// Upper limits for one attribute each. PKCS#11 answers an attribute that does not fit with an
// error code, and that ends the search it occurs in.
constexpr std::size_t labelBufferLength = 8192;
constexpr std::size_t identifierBufferLength = 50;
constexpr std::size_t valueBufferLength = 102400;

// Attribute buffers of a search: allocated once, reused for every object.
struct SearchBuffers {
    std::vector<unsigned char> label = std::vector<unsigned char>(labelBufferLength);
    std::vector<unsigned char> identifier = std::vector<unsigned char>(identifierBufferLength);
    std::vector<unsigned char> value = std::vector<unsigned char>(valueBufferLength);
};

// A template entry's buffer length. CK_ULONG is 32 bits in the Windows ABI; the buffers are a few
// kilobytes, far below that.
CK_ULONG lengthOf(const std::vector<unsigned char>& buffer) {
    return static_cast<CK_ULONG>(buffer.size());
}

// What the token reported for one template entry, never more than the buffer holds.
std::string reportedBytes(const std::vector<unsigned char>& buffer, CK_ULONG reportedLength) {
    // Guards against reading past the buffer: a reported 60 for the 50-byte identifier buffer
    // gives 50 bytes. Callers that must notice the difference compare the reported length
    // themselves.
    const auto length = std::min<CK_ULONG>(reportedLength, buffer.size());
    return std::string(reinterpret_cast<const char*>(buffer.data()), length);
}

// One vendor PKCS#11 module loaded into this process and called directly, each function looked up once
// by its export name. Not thread-safe.
class HostedModule final : public CardOperations {
public:
    // One module per object, for the object's lifetime; the cached addresses depend on that. If
    // the library cannot be opened, `module` stays null and `load` may be tried again.
    void load(const std::string& fileName) override {
        if (module) throw std::runtime_error("PKCS11_LIBRARY_HAS_ALREADY_LOADED");
        module = std::make_unique<ModuleHandle>(fileName);
    }

    // Only probes for the export: the address is dropped and not cached, and the name need not be
    // in the table.
    void resolve(const char* exportName) override { symbol(exportName); }

    bool isLoaded() const override { return module != nullptr; }

    // Null arguments tell the module that it will not be called from several threads at once, so
    // callers must keep to that.
    void initialize() override { check(entryPoint<CK_C_Initialize>(initializeSlot)(nullptr)); }

    // The library stays loaded and the cached addresses stay valid.
    void finalize() override { check(entryPoint<CK_C_Finalize>(finalizeSlot)(nullptr)); }

    std::vector<CK_SLOT_ID> getSlotList() override {
        // PKCS#11 asks for a list in two calls: a null buffer yields the count, the second call
        // fills the buffer. CK_TRUE limits both to slots with a token present.
        auto getSlotList = entryPoint<CK_C_GetSlotList>(getSlotListSlot);
        CK_ULONG count = 0;
        check(getSlotList(CK_TRUE, nullptr, &count));
        // Must return here: an empty vector may give a null pointer, which would turn the second
        // call into another count query.
        if (count == 0) return {};
        std::vector<CK_SLOT_ID> slots(count);
        check(getSlotList(CK_TRUE, slots.data(), &count));
        // A token may be removed between the calls: with 3 counted and 2 delivered, the list
        // shrinks to 2. The minimum keeps it from growing beyond what was allocated.
        slots.resize(std::min<CK_ULONG>(count, slots.size()));
        return slots;
    }

    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot) override {
        CK_SESSION_HANDLE session = 0;
        // PKCS#11 requires the serial flag; without the read/write flag the session is read-only.
        // The two nulls mean no notification callback.
        check(entryPoint<CK_C_OpenSession>(openSessionSlot)(slot, CKF_SERIAL_SESSION, nullptr, nullptr,
                                                            &session));
        return session;
    }

    void closeSession(CK_SESSION_HANDLE session) override {
        check(entryPoint<CK_C_CloseSession>(closeSessionSlot)(session));
    }

    void login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, const std::string* pin) override {
        auto login = entryPoint<CK_C_Login>(loginSlot);
        // Null and empty are different requests: only null leaves the PIN entry to the reader, an
        // empty string is passed on as a PIN of length 0.
        if (pin == nullptr) {
            // The reader's own keypad asks the card holder.
            check(login(session, userType, nullptr, 0));
            return;
        }
        // The PIN bytes exactly as received, without a terminator; the module does not write to them.
        auto* pinBytes = reinterpret_cast<unsigned char*>(const_cast<char*>(pin->data()));
        check(login(session, userType, pinBytes, pin->size()));
    }

    bool alwaysAuthenticate(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) override {
        CK_BBOOL value = CK_FALSE;
        CK_ATTRIBUTE attribute{CKA_ALWAYS_AUTHENTICATE, &value, sizeof(value)};
        const CK_RV rv =
            entryPoint<CK_C_GetAttributeValue>(getAttributeValueSlot)(session, key, &attribute, 1);
        // A module's error is not raised but read as "no", as tokens may not know this attribute.
        // The length check rejects an answer that did not fill the value.
        return rv == CKR_OK && attribute.ulValueLen == sizeof(value) && value == CK_TRUE;
    }

    std::optional<CK_FLAGS> tokenFlags(CK_SLOT_ID slot) override {
        CK_C_GetTokenInfo getTokenInfo = nullptr;
        // Only the lookup is inside the try, so an error from the call itself is not mistaken for
        // a missing export. A module that was not loaded raises logic_error, which passes through.
        try {
            getTokenInfo = entryPoint<CK_C_GetTokenInfo>(getTokenInfoSlot);
        } catch (const std::runtime_error&) {
            return std::nullopt;  // not exported
        }
        CK_TOKEN_INFO info{};
        check(getTokenInfo(slot, &info));
        return info.flags;
    }

    void logout(CK_SESSION_HANDLE session) override { check(entryPoint<CK_C_Logout>(logoutSlot)(session)); }

    std::vector<TokenObject> findCertificates(CK_SESSION_HANDLE session,
                                              CK_OBJECT_CLASS objectClass) override {
        SearchBuffers buffers;
        std::vector<TokenObject> objects;
        searchObjects(session, objectClass, [&](CK_OBJECT_HANDLE object, bool&) {
            // Built anew for each object, because the call overwrites every length with the real
            // one: after a 20-byte identifier, a reused entry would offer only 20 bytes to the
            // next object.
            CK_ATTRIBUTE attributes[] = {
                {CKA_LABEL, buffers.label.data(), lengthOf(buffers.label)},
                {CKA_ID, buffers.identifier.data(), lengthOf(buffers.identifier)},
                {CKA_VALUE, buffers.value.data(), lengthOf(buffers.value)},
            };
            const CK_RV rv =
                entryPoint<CK_C_GetAttributeValue>(getAttributeValueSlot)(session, object, attributes, 3);
            // Copies are taken now, since the next object overwrites the buffers. Indexes 1 and 2
            // follow the template's order; the label is read but not returned.
            if (rv == CKR_OK)
                objects.push_back({reportedBytes(buffers.identifier, attributes[1].ulValueLen),
                                   reportedBytes(buffers.value, attributes[2].ulValueLen)});
            return rv;
        });
        return objects;
    }

    FoundKey findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                     const std::string& identifier) override {
        SearchBuffers buffers;
        bool found = false;
        FoundKey key;
        searchObjects(session, objectClass, [&](CK_OBJECT_HANDLE object, bool& done) {
            // Holds a defined value even if the module leaves the attribute unwritten.
            CK_KEY_TYPE keyType = CKK_VENDOR_DEFINED;
            CK_ATTRIBUTE attributes[] = {
                {CKA_LABEL, buffers.label.data(), lengthOf(buffers.label)},
                {CKA_ID, buffers.identifier.data(), lengthOf(buffers.identifier)},
                {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
            };
            const CK_RV rv =
                entryPoint<CK_C_GetAttributeValue>(getAttributeValueSlot)(session, object, attributes, 3);
            // The raw length is compared first: an identifier reported as 60 bytes is cut to 50 by
            // `reportedBytes` and could otherwise equal a 50-byte one.
            if (rv == CKR_OK && attributes[1].ulValueLen == identifier.size() &&
                reportedBytes(buffers.identifier, attributes[1].ulValueLen) == identifier) {
                // The first match wins; `done` makes `searchObjects` end the search without
                // fetching another object.
                found = done = true;
                key.handle = object;
                key.keyType = keyType;
            }
            return rv;
        });
        // Raised only after the search was closed, so the session is free for the next one.
        if (!found) throw std::runtime_error("KEY_NOT_FOUND");
        return key;
    }

    // Runs both halves in a row. A key that wants its PIN before every signature needs them apart,
    // with the login in between.
    std::string signRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) override {
        signInitRsa(session, key, data);
        return signFinish(session);
    }

    std::string signEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) override {
        signInitEcdsa(session, key, data);
        return signFinish(session);
    }

    void signInitRsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) override {
        CK_ULONG digestLength = 0;
        const std::string digest = digestOnToken(session, CKM_SHA256, sha256Length, data, digestLength);
        // A digest of another length would yield a DigestInfo that lies about its content.
        if (digestLength != sha256Length) throw std::runtime_error(digestLengthInvalid);
        // CKM_RSA_PKCS pads and signs what it is given without naming the hash, so the DigestInfo
        // is put together here: 19 prefix bytes + 32 digest bytes = 51.
        std::string digestInfo(reinterpret_cast<const char*>(sha256DigestInfoPrefix),
                               sizeof(sha256DigestInfoPrefix));
        digestInfo += digest;
        signInitOnToken(session, key, CKM_RSA_PKCS, std::move(digestInfo));
    }

    void signInitEcdsa(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string& data) override {
        CK_ULONG digestLength = 0;
        std::string digest = digestOnToken(session, CKM_SHA384, sha384Length, data, digestLength);
        // ECDSA signs the bare hash, without a DigestInfo around it.
        signInitOnToken(session, key, CKM_ECDSA, std::move(digest));
    }

    std::string signFinish(CK_SESSION_HANDLE session) override {
        // A start in one session cannot be finished in another.
        if (!started || started->session != session)
            throw std::runtime_error("CKR_OPERATION_NOT_INITIALIZED");
        // Taken and cleared before C_Sign, so one start serves one attempt: a second `signFinish`
        // raises, whether or not the first succeeded.
        const std::string input = std::move(started->input);
        started.reset();

        std::vector<unsigned char> signature(signatureBufferLength);
        // Capacity going in, actual length coming out: 1024 becomes 256 for a 2048-bit RSA key.
        CK_ULONG signatureLength = signatureBufferLength;
        auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(input.data()));
        check(entryPoint<CK_C_Sign>(signSlot)(session, bytes, input.size(), signature.data(),
                                              &signatureLength));
        return reportedBytes(signature, signatureLength);
    }

private:
    void* symbol(const char* exportName) {
        // A logic_error, unlike a missing export, so that `tokenFlags` does not take it for one.
        if (!module) throw std::logic_error("PKCS#11 module not loaded");
        return module->symbol(exportName);
    }

    // `Function` must be the type belonging to `slot`; the cast cannot check it.
    template <typename Function>
    Function entryPoint(std::size_t slot) {
        // Null means not looked up yet. A failed lookup leaves it null and is repeated on the next
        // call.
        if (!entryPoints[slot]) entryPoints[slot] = symbol(entryPointNames[slot]);
        return reinterpret_cast<Function>(entryPoints[slot]);
    }

    // Enumerates the objects of a class one at a time; `readObject(handle, done)` reads one and
    // returns its C_GetAttributeValue result, setting `done` to end the search early.
    template <typename ReadObject>
    void searchObjects(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, ReadObject readObject) {
        // All lookups come before C_FindObjectsInit, so a missing export cannot leave a search
        // open in the session.
        auto findObjectsInit = entryPoint<CK_C_FindObjectsInit>(findObjectsInitSlot);
        auto findObjects = entryPoint<CK_C_FindObjects>(findObjectsSlot);
        auto findObjectsFinal = entryPoint<CK_C_FindObjectsFinal>(findObjectsFinalSlot);
        // The result is not needed here: this fills the cache for `readObject`, which runs while
        // the search is open.
        entryPoint<CK_C_GetAttributeValue>(getAttributeValueSlot);

        // Only the class is searched for; the caller compares anything else on the host.
        CK_OBJECT_CLASS wantedClass = objectClass;
        CK_ATTRIBUTE search{CKA_CLASS, &wantedClass, sizeof(wantedClass)};
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        CK_RV rv = findObjectsInit(session, &search, 1);
        // One handle per call; a count of 0 marks the end.
        if (rv == CKR_OK) rv = findObjects(session, &object, 1, &count);

        // A search that runs out of objects or is done is ended with C_FindObjectsFinal; a failed one
        // is not (closing the session ends it).
        bool done = false;
        // With two objects the calls run: init, find (1), read, find (1), read, find (0), final.
        while (rv == CKR_OK) {
            if (count == 0 || done) {
                // Its result replaces `rv`, so a failure to end the search is reported too.
                rv = findObjectsFinal(session);
                break;
            }
            rv = readObject(object, done);
            if (rv == CKR_OK && !done) rv = findObjects(session, &object, 1, &count);
        }
        check(rv);
    }

    std::string digestOnToken(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                              CK_ULONG digestBufferLength, const std::string& data,
                              CK_ULONG& reportedLength) {
        // Looked up ahead of C_DigestInit, so that a missing export cannot leave a digest open.
        auto digestInit = entryPoint<CK_C_DigestInit>(digestInitSlot);
        auto digestUpdate = entryPoint<CK_C_DigestUpdate>(digestUpdateSlot);
        auto digestFinal = entryPoint<CK_C_DigestFinal>(digestFinalSlot);

        CK_MECHANISM digestMechanism{mechanism, nullptr, 0};
        std::vector<unsigned char> digest(digestBufferLength);
        CK_ULONG digestLength = digestBufferLength;
        // Each step runs only if the one before it succeeded, and the first failing code is what
        // `check` sees.
        CK_RV rv = digestInit(session, &digestMechanism);
        if (rv == CKR_OK) {
            auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(data.data()));
            rv = digestUpdate(session, bytes, data.size());
        }
        if (rv == CKR_OK) rv = digestFinal(session, digest.data(), &digestLength);
        check(rv);
        // The uncut length, which the returned string hides when it exceeds the buffer;
        // `signInitRsa` relies on it.
        reportedLength = digestLength;
        return reportedBytes(digest, digestLength);
    }

    void signInitOnToken(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                         std::string input) {
        auto signInit = entryPoint<CK_C_SignInit>(signInitSlot);
        // Not called here: a module without C_Sign has to fail before a signature is started that
        // could not be finished.
        entryPoint<CK_C_Sign>(signSlot);

        // Cleared first and set only after C_SignInit succeeded, so a failed start leaves nothing
        // for `signFinish`.
        started.reset();
        CK_MECHANISM signMechanism{mechanism, nullptr, 0};
        check(signInit(session, &signMechanism, key));
        started = StartedSignature{session, std::move(input)};
    }

    std::unique_ptr<ModuleHandle> module;
    // Addresses by slot, valid only while `module` lives.
    std::array<void*, entryPointCount> entryPoints{};

    // The signature C_SignInit started and C_Sign has not yet taken.
    struct StartedSignature {
        CK_SESSION_HANDLE session = 0;
        std::string input;
    };
    // At most one for the whole object, not one per session: a new start replaces it.
    std::optional<StartedSignature> started;
};

}  // namespace

// Nothing is loaded yet; the caller's first operation has to be `load`.
std::unique_ptr<CardOperations> makeHostedModule() {
    return std::make_unique<HostedModule>();
}

}  // namespace DigitalSignature::Gui

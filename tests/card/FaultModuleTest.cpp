// Card access against the fault-injecting module, found under the vendor file names on
// LD_LIBRARY_PATH. "gemsafe" selects libgclib.so.

#include "CardTestSupport.h"
#include "Crypto.h"
#include "Failures.h"
#include "card/Client.h"
#include "card/ScopedResources.h"
#include "common/Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

using namespace DigitalSignature::Gui;
using namespace DigitalSignature::Gui::Testing;

namespace {

using Calls = std::vector<std::string>;

// Selects the fault module for the listings and key operations below; SoftHSM plays no part in
// these tests.
const std::string cardType = "gemsafe";
const std::string userPin = "1234";

// Repeats the letters A to Z, so index 26 is an A again. The fault module fills values and ids
// given only by length in the same way, and the tests compare against this; the two must stay
// alike.
std::string pattern(std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('A' + i % 26);
    return bytes;
}

std::size_t countOf(const Calls& calls, const std::string& name) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

// A signing-style card operation: login, key search, and the work on the key.
template <typename Work>
auto onKey(Client& client, const std::string& pin, const std::string& keyId, Work work) {
    // The scoped objects are destroyed in reverse order: logout, closing the session, finalizing
    // the module, and the lock last. So no other holder of the lock can meet a half-closed module.
    Client::Lock lock(client);
    Pkcs11Library& library = lock.getLibrary(cardType);
    ScopedHsm hsm(library);
    ScopedSession session(library, 0);
    // If the login throws, its scoped object was never completed and no logout follows, while the
    // session and the module declared before it are still closed.
    ScopedLogin login(library, session.handle(), pin);
    const FoundKey key = library.findKey(session.handle(), CKO_PRIVATE_KEY, keyId);
    // The work finishes before the scopes close, so it runs while the session is open and logged
    // in.
    return work(library, session.handle(), key);
}

// The session is closed by the time the key is returned. Its handle is good for comparing, not for
// further calls.
FoundKey findKeyOnCard(Client& client, const std::string& keyId) {
    return onKey(client, userPin, keyId, [](Pkcs11Library&, CK_SESSION_HANDLE, FoundKey key) { return key; });
}

// Compares the complete order of calls, so an extra call fails a row just as a missing one does.
// Cleanup covers exactly what succeeded: a failed C_Initialize gets no C_Finalize, and a failed
// C_OpenSession gets no C_CloseSession.
TEST(CallSequenceTest, OpeningAndClosingCalls) {
    // Two certificates mean three C_FindObjects calls, since the search ends only when a call
    // finds nothing more.
    const std::string twoCertificates =
        "object certificate id=01 value=01\nobject certificate id=02 value=02\n";
    // In a script, "rv" names a function, which of its calls fails and the value it returns; a
    // star stands for every call. With the card pulled out, the second read fails, the search is
    // not finished formally, and the first error is reported rather than those of closing.
    const struct {
        const char* name;
        std::string script;
        Calls calls;
        // Empty means success. Errors of C_CloseSession and C_Finalize after a good listing are
        // swallowed, but one of C_FindObjectsFinal is reported, as it still belongs to the search.
        const char* error;
    } cases[] = {
        {"no card",
         "slot 1 empty\n",
         {"C_Initialize", "C_GetSlotList", "C_Finalize"},
         "SMART_CARD_NOT_FOUND"},
        {"listing",
         twoCertificates,
         {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit",
          "C_FindObjects", "C_GetAttributeValue", "C_FindObjects", "C_GetAttributeValue", "C_FindObjects",
          "C_FindObjectsFinal", "C_CloseSession", "C_Finalize"},
         ""},
        {"empty card",
         "",
         {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit",
          "C_FindObjects", "C_FindObjectsFinal", "C_CloseSession", "C_Finalize"},
         ""},
        {"C_Initialize fails", "rv C_Initialize 1 CKR_DEVICE_ERROR\n", {"C_Initialize"}, "CKR_DEVICE_ERROR"},
        {"module already initialized",
         "rv C_Initialize 1 CKR_CRYPTOKI_ALREADY_INITIALIZED\n",
         {"C_Initialize"},
         "CKR_UNKNOWN_ERROR"},
        {"C_GetSlotList fails",
         "rv C_GetSlotList 1 CKR_DEVICE_ERROR\n",
         {"C_Initialize", "C_GetSlotList", "C_Finalize"},
         "CKR_DEVICE_ERROR"},
        {"C_OpenSession fails",
         "rv C_OpenSession 1 CKR_TOKEN_NOT_RECOGNIZED\n",
         {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession", "C_Finalize"},
         "CKR_TOKEN_NOT_RECOGNIZED"},
        {"C_FindObjectsInit fails",
         twoCertificates + "rv C_FindObjectsInit 1 CKR_SESSION_CLOSED\n",
         {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit",
          "C_CloseSession", "C_Finalize"},
         "CKR_SESSION_CLOSED"},
        {"card pulled out while reading, closing fails too",
         twoCertificates +
             "rv C_GetAttributeValue 2 CKR_DEVICE_REMOVED\nrv C_CloseSession * CKR_DEVICE_REMOVED\n"
             "rv C_Finalize * CKR_GENERAL_ERROR\n",
         {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit",
          "C_FindObjects", "C_GetAttributeValue", "C_FindObjects", "C_GetAttributeValue", "C_CloseSession",
          "C_Finalize"},
         "CKR_DEVICE_REMOVED"},
        {"closing fails after a good listing",
         twoCertificates +
             "rv C_CloseSession * CKR_SESSION_HANDLE_INVALID\nrv C_Finalize * CKR_GENERAL_ERROR\n",
         {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit",
          "C_FindObjects", "C_GetAttributeValue", "C_FindObjects", "C_GetAttributeValue", "C_FindObjects",
          "C_FindObjectsFinal", "C_CloseSession", "C_Finalize"},
         ""},
        {"C_FindObjectsFinal fails",
         twoCertificates + "rv C_FindObjectsFinal 1 CKR_FUNCTION_CANCELED\n",
         {"C_Initialize", "C_GetSlotList", "C_GetSlotList", "C_OpenSession", "C_FindObjectsInit",
          "C_FindObjects", "C_GetAttributeValue", "C_FindObjects", "C_GetAttributeValue", "C_FindObjects",
          "C_FindObjectsFinal", "C_CloseSession", "C_Finalize"},
         "CKR_FUNCTION_CANCELED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(c.script);
        Client client;
        std::vector<CertificateEntry> entries;
        EXPECT_EQ(errorOf([&] { entries = client.listCertificates(cardType); }), c.error);
        // The client is still alive here, so the closing calls come from the listing itself and
        // not from the client's destruction.
        EXPECT_EQ(module.calls(), c.calls);
        // Only the plain listing row has exactly this script, so the contents are checked once.
        // The second value is the byte 02, "Ag==" in Base64.
        if (std::string(c.error).empty() && c.script == twoCertificates) {
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entries[0].keyId, "AQ==");
            EXPECT_EQ(entries[1].value, "Ag==");
        }
    }
}

// Slots 5 and 9 both hold a token and the certificate list comes from 5. Slot 3 drops out because
// the list is requested only for slots with a token present.
TEST(CallSequenceTest, FirstSlotHoldingATokenIsUsed) {
    FakeModule module("slot 3 empty\nslot 5 token\nslot 9 token\nobject certificate id=01 value=01\n");
    Client client;
    EXPECT_EQ(client.listCertificates(cardType).size(), 1u);
    const auto openSession = module.linesOf("C_OpenSession");
    ASSERT_EQ(openSession.size(), 1u);
    EXPECT_EQ(logField(openSession[0], "slot"), "5");
    for (const auto& line : module.linesOf("C_GetSlotList"))
        EXPECT_EQ(logField(line, "present"), "1") << line;
}

TEST(CallArgumentsTest, FixedArgumentsOfTheListing) {
    FakeModule module("object certificate id=01 value=01\nobject certificate id=02 value=02\n");
    Client client;
    client.listCertificates(cardType);

    // A null argument tells a PKCS#11 module that it will not be called from several threads at
    // once.
    EXPECT_EQ(logField(module.linesOf("C_Initialize").at(0), "args"), "null");
    EXPECT_EQ(logField(module.linesOf("C_Finalize").at(0), "reserved"), "null");
    const auto slotLists = module.linesOf("C_GetSlotList");
    ASSERT_EQ(slotLists.size(), 2u);
    // The first call passes no list and learns only the count; the second passes room for that
    // many slots, here one.
    EXPECT_EQ(logField(slotLists[0], "list"), "null");
    EXPECT_EQ(logField(slotLists[1], "list"), "set");
    EXPECT_EQ(logField(slotLists[1], "count"), "1");

    const std::string openSession = module.linesOf("C_OpenSession").at(0);
    EXPECT_EQ(logField(openSession, "flags"), "0x4");  // serial, read-only
    EXPECT_EQ(logField(openSession, "application"), "null");
    EXPECT_EQ(logField(openSession, "notify"), "null");

    // Attribute 0x0 is the object class and 1 the certificate class. The size is computed because
    // CK_ULONG differs between platforms, and the blank at the end keeps "=1" from also matching a
    // longer number such as 10.
    const std::string classTemplate = "count=1 0x0:" + std::to_string(sizeof(CK_ULONG)) + "=1 ";
    EXPECT_NE(module.linesOf("C_FindObjectsInit").at(0).find(classTemplate), std::string::npos);
    for (const auto& line : module.linesOf("C_FindObjects")) EXPECT_EQ(logField(line, "max"), "1");
    // The lengths are set back to the buffer sizes before every call.
    const auto reads = module.linesOf("C_GetAttributeValue");
    // One read per certificate, each fetching label, id and value together.
    ASSERT_EQ(reads.size(), 2u);
    // C_GetAttributeValue writes the actual lengths back into the template. Left as they were, the
    // second read would offer only one byte for the id, the length of the first certificate's.
    for (const auto& line : reads)
        EXPECT_NE(line.find(" 0x3:8192 0x102:50 0x11:102400 "), std::string::npos) << line;
}

// Each limit is tested at its last accepted size and one byte above: 102400 for the value, 50 for
// the id, 8192 for the label. One object over the limit fails the whole listing, even after a good
// one. An attribute that is present but empty is accepted; an absent one is an error.
TEST(CertificateSearchTest, AttributeSizes) {
    const struct {
        const char* name;
        std::string objects;
        const char* error;
        std::size_t identifierLength;
        std::size_t valueLength;
    } cases[] = {
        {"largest certificate", "object certificate id=01 valuelen=102400\n", "", 1, 102400},
        {"certificate one byte too large", "object certificate id=01 valuelen=102401\n", "CKR_UNKNOWN_ERROR",
         0, 0},
        {"too large one after a good one",
         "object certificate id=01 value=01\nobject certificate id=02 valuelen=102401\n", "CKR_UNKNOWN_ERROR",
         0, 0},
        {"longest identifier", "object certificate idlen=50 value=01\n", "", 50, 1},
        {"identifier one byte too long", "object certificate idlen=51 value=01\n", "CKR_UNKNOWN_ERROR", 0, 0},
        {"longest label", "object certificate id=01 value=01 labellen=8192\n", "", 1, 1},
        {"label one byte too long", "object certificate id=01 value=01 labellen=8193\n", "CKR_UNKNOWN_ERROR",
         0, 0},
        {"no CKA_ID", "object certificate value=01\n", "CKR_ATTRIBUTE_TYPE_INVALID", 0, 0},
        {"no CKA_LABEL", "object certificate id=01 value=01 nolabel\n", "CKR_ATTRIBUTE_TYPE_INVALID", 0, 0},
        {"empty identifier and value", "object certificate id= value=\n", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(c.objects);
        Client client;
        std::vector<CertificateEntry> entries;
        EXPECT_EQ(errorOf([&] { entries = client.listCertificates(cardType); }), c.error);
        // A failed row has no entries to look at.
        if (*c.error) continue;
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(base64Decode(entries[0].keyId).size(), c.identifierLength);
        const std::string value = base64Decode(entries[0].value);
        EXPECT_EQ(value.size(), c.valueLength);
        // The one-byte values are written out in their scripts as 01; only values given by length
        // hold the pattern.
        if (c.valueLength > 1) {
            EXPECT_EQ(value, pattern(c.valueLength));
        }
    }
}

// The certificate with id 0b comes first in the script and must stay first, so the client does not
// sort. The public key and the object of class 0 between them are left out, although they carry an
// id and a value too.
TEST(CertificateSearchTest, OnlyCertificatesInTheTokensOrder) {
    FakeModule module(
        "object certificate id=0b value=b0\nobject public-key id=01 value=ff\nobject 0 id=01 value=ff\n"
        "object certificate id=0a value=a0\n");
    Client client;
    const auto entries = client.listCertificates(cardType);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(base64Decode(entries[0].keyId), "\x0b");
    EXPECT_EQ(base64Decode(entries[0].value), "\xb0");
    EXPECT_EQ(base64Decode(entries[1].keyId), "\x0a");
    EXPECT_EQ(base64Decode(entries[1].value), "\xa0");
}

// Length and bytes must both agree, so 01 does not match 0102 in either direction. Of two keys
// with the same id the first wins. An id of 51 bytes breaks the search only if it is read before
// the match, because the search stops at the wanted key. An empty id is a real search term and
// finds the key whose id is empty.
TEST(KeySearchTest, MatchesTheWholeIdentifier) {
    // Object handles are 100 + the object's position in the script.
    const struct {
        const char* name;
        std::string objects;
        std::string wanted;
        const char* error;
        // The certificate in the first row takes handle 100 and the key 101, so the row also shows
        // that a certificate with the same id is passed over.
        CK_OBJECT_HANDLE handle;
        CK_KEY_TYPE keyType;
    } cases[] = {
        {"RSA key", "object certificate id=01 value=01\nobject private-key id=01 keytype=rsa\n", "\x01", "",
         101, CKK_RSA},
        {"two keys with the same id",
         "object private-key id=01 keytype=ec\nobject private-key id=01 keytype=rsa\n", "\x01", "", 100,
         CKK_EC},
        {"wanted is a prefix", "object private-key id=0102 keytype=rsa\n", "\x01", "KEY_NOT_FOUND", 0, 0},
        {"key id is a prefix", "object private-key id=01 keytype=rsa\n", "\x01\x02", "KEY_NOT_FOUND", 0, 0},
        {"certificate without key",
         "object certificate id=03 value=01\nobject private-key id=01 keytype=rsa\n", "\x03", "KEY_NOT_FOUND",
         0, 0},
        {"no key at all", "", "\x01", "KEY_NOT_FOUND", 0, 0},
        {"50-byte id", "object private-key idlen=50 keytype=rsa\n", pattern(50), "", 100, CKK_RSA},
        {"51-byte id before the wanted key",
         "object private-key idlen=51 keytype=rsa\nobject private-key id=01 keytype=rsa\n", "\x01",
         "CKR_UNKNOWN_ERROR", 0, 0},
        {"wanted key before a 51-byte id",
         "object private-key id=01 keytype=rsa\nobject private-key idlen=51 keytype=rsa\n", "\x01", "", 100,
         CKK_RSA},
        {"empty id", "object private-key id=02 keytype=rsa\nobject private-key id= keytype=ec\n", "", "", 101,
         CKK_EC},
        {"other key type", "object private-key id=01 keytype=CKK_DSA\n", "\x01", "", 100, CKK_DSA},
        {"no key type", "object private-key id=01\n", "\x01", "CKR_ATTRIBUTE_TYPE_INVALID", 0, 0},
        {"C_FindObjectsFinal fails after the match",
         "object private-key id=01 keytype=rsa\nrv C_FindObjectsFinal 1 CKR_DEVICE_ERROR\n", "\x01",
         "CKR_DEVICE_ERROR", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(c.objects);
        Client client;
        FoundKey key;
        EXPECT_EQ(errorOf([&] { key = findKeyOnCard(client, c.wanted); }), c.error);
        // After an error, key was never assigned and says nothing.
        if (*c.error) continue;
        EXPECT_EQ(key.handle, c.handle);
        EXPECT_EQ(key.keyType, c.keyType);
    }
}

// The wanted key is the second, which forces two reads and shows the buffer sizes set back in
// between.
TEST(KeySearchTest, TemplatesOfTheSearch) {
    FakeModule module("object private-key id=02 keytype=rsa\nobject private-key id=01 keytype=rsa\n");
    Client client;
    findKeyOnCard(client, "\x01");
    const std::string ulong = std::to_string(sizeof(CK_ULONG));
    // The template filters by class alone, 3 being the private key class. The id is left to the
    // library's own comparison after each read.
    EXPECT_NE(module.linesOf("C_FindObjectsInit").at(0).find("count=1 0x0:" + ulong + "=3 "),
              std::string::npos);
    const auto reads = module.linesOf("C_GetAttributeValue");
    ASSERT_EQ(reads.size(), 2u);
    for (const auto& line : reads)
        EXPECT_NE(line.find(" 0x3:8192 0x102:50 0x100:" + ulong + " "), std::string::npos);
    // The search is closed once although it stops at a match; PKCS#11 allows only one active
    // search per session, so one left open would block the next.
    EXPECT_EQ(module.linesOf("C_FindObjectsFinal").size(), 1u);
}

// The calls up to the found key, for scripts whose first object is the wanted one: a single
// C_FindObjects and a single read. A script with another object before it would need a longer
// list.
const Calls afterLogin = {"C_Initialize",      "C_GetSlotList",     "C_GetSlotList", "C_OpenSession",
                          "C_Login",           "C_FindObjectsInit", "C_FindObjects", "C_GetAttributeValue",
                          "C_FindObjectsFinal"};

Calls withPrefix(const Calls& prefix, const Calls& rest) {
    Calls all = prefix;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The flag alone chooses the signing method; the key type reported by the card is not consulted,
// so the script has to hold a key that fits.
std::string sign(Client& client, bool ec, const std::string& data, const std::string& pin = userPin) {
    return onKey(client, pin, "\x01", [&](Pkcs11Library& library, CK_SESSION_HANDLE session, FoundKey key) {
        return ec ? library.signEcdsa(session, key.handle, data) : library.signRsa(session, key.handle, data);
    });
}

TEST(SigningTest, RsaTokenDigestAndDigestInfo) {
    FakeModule module("object private-key id=01 keytype=rsa\n");
    Client client;
    // The text contains a letter outside ASCII, so the later comparison covers its UTF-8 bytes as
    // well.
    const std::string data = "<ds:SignedInfo>İmza</ds:SignedInfo>";
    const std::string signature = sign(client, false, data);

    // The token computes the digest itself, in the same session and before the signature is
    // started.
    EXPECT_EQ(module.calls(),
              withPrefix(afterLogin, {"C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_SignInit",
                                      "C_Sign", "C_Logout", "C_CloseSession", "C_Finalize"}));
    const std::string digestInit = module.linesOf("C_DigestInit").at(0);
    // Mechanism 0x250 is SHA-256, and the 32 checked below is the buffer offered for its digest.
    EXPECT_EQ(logField(digestInit, "mechanism"), "0x250");
    EXPECT_EQ(logField(digestInit, "parameter"), "null");
    EXPECT_EQ(logField(digestInit, "parameterlen"), "0");
    EXPECT_EQ(logField(module.linesOf("C_DigestUpdate").at(0), "data"), toHex(data));
    EXPECT_EQ(logField(module.linesOf("C_DigestFinal").at(0), "len"), "32");
    const std::string signInit = module.linesOf("C_SignInit").at(0);
    // Mechanism 0x1 is plain RSA PKCS#1, which pads but does not name the hash. The DigestInfo
    // around the digest therefore has to come from the library.
    EXPECT_EQ(logField(signInit, "mechanism"), "0x1");
    EXPECT_EQ(logField(signInit, "parameter"), "null");
    EXPECT_EQ(logField(signInit, "parameterlen"), "0");
    EXPECT_EQ(logField(signInit, "key"), "100");

    const std::string signLine = module.linesOf("C_Sign").at(0);
    // 19 bytes of DigestInfo prefix and 32 of digest make 51. The prefix ends in 04 20, an octet
    // string of 32 bytes, so it fits SHA-256 only.
    EXPECT_EQ(logField(signLine, "datalen"), "51");
    EXPECT_EQ(logField(signLine, "data"), "3031300d060960864801650304020105000420" + toHex(sha256(data)));
    EXPECT_EQ(logField(signLine, "len"), "1024");
    // The buffer offers 1024 bytes and the module fills 256, so the result must be cut to the
    // length the call reports.
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_EQ(toHex(signature), logField(signLine, "value"));
}

// ECDSA signs the bare digest: mechanism 0x260 is SHA-384 and gives 48 bytes, which go to 0x1041
// without any prefix. The module's signature comes back as it is, with no conversion to another
// encoding.
TEST(SigningTest, EcdsaTokenDigestUnchangedSignature) {
    FakeModule module("object private-key id=01 keytype=ec\n");
    Client client;
    const std::string data(1000, 'x');
    const std::string signature = sign(client, true, data);

    EXPECT_EQ(logField(module.linesOf("C_DigestInit").at(0), "mechanism"), "0x260");
    EXPECT_EQ(logField(module.linesOf("C_DigestFinal").at(0), "len"), "48");
    const std::string signInit = module.linesOf("C_SignInit").at(0);
    EXPECT_EQ(logField(signInit, "mechanism"), "0x1041");
    EXPECT_EQ(logField(signInit, "parameter"), "null");
    const std::string signLine = module.linesOf("C_Sign").at(0);
    EXPECT_EQ(logField(signLine, "datalen"), "48");
    EXPECT_EQ(logField(signLine, "data"), toHex(sha384(data)));
    EXPECT_EQ(logField(signLine, "len"), "1024");
    EXPECT_EQ(toHex(signature), logField(signLine, "value"));
}

TEST(SigningTest, FailuresStopAtTheFailingStep) {
    // These three calls end every row, whether signing succeeded or not, because the scopes in
    // onKey close the same way on both paths.
    const Calls closing = {"C_Logout", "C_CloseSession", "C_Finalize"};
    // With RSA a digest of 20 bytes is refused before C_SignInit, since the DigestInfo prefix
    // promises 32. One of 33 bytes already fails in C_DigestFinal, whose buffer holds 32. ECDSA
    // has no such prefix and signs the short digest. A signature may fill the whole buffer of 1024
    // bytes but not exceed it, and one of no bytes is passed on as a success.
    const struct {
        const char* name;
        std::string extra;
        bool ec;
        const char* error;
        Calls tail;  // the calls after the key search
        std::size_t signatureLength;
    } cases[] = {
        {"SHA-256 digest too short", "digestlen 20\n", false, Pkcs11Library::digestLengthInvalid,
         withPrefix({"C_DigestInit", "C_DigestUpdate", "C_DigestFinal"}, closing), 0},
        {"SHA-256 digest longer than its buffer", "digestlen 33\n", false, "CKR_UNKNOWN_ERROR",
         withPrefix({"C_DigestInit", "C_DigestUpdate", "C_DigestFinal"}, closing), 0},
        {"ECDSA signs whatever digest length the token gives", "digestlen 20\n", true, "",
         withPrefix({"C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_SignInit", "C_Sign"}, closing),
         96},
        {"C_DigestInit fails", "rv C_DigestInit 1 CKR_MECHANISM_INVALID\n", false, "CKR_MECHANISM_INVALID",
         withPrefix({"C_DigestInit"}, closing), 0},
        {"C_DigestUpdate fails", "rv C_DigestUpdate 1 CKR_DATA_LEN_RANGE\n", true, "CKR_DATA_LEN_RANGE",
         withPrefix({"C_DigestInit", "C_DigestUpdate"}, closing), 0},
        {"C_SignInit fails", "rv C_SignInit 1 CKR_KEY_TYPE_INCONSISTENT\n", false,
         "CKR_KEY_TYPE_INCONSISTENT",
         withPrefix({"C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_SignInit"}, closing), 0},
        {"signature longer than 1024 bytes", "signaturelen 1025\n", false, "CKR_UNKNOWN_ERROR",
         withPrefix({"C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_SignInit", "C_Sign"}, closing), 0},
        {"largest signature", "signaturelen 1024\n", false, "",
         withPrefix({"C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_SignInit", "C_Sign"}, closing),
         1024},
        {"empty signature", "signaturelen 0\n", false, "",
         withPrefix({"C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_SignInit", "C_Sign"}, closing), 0},
        {"card removed while signing",
         "rv C_Sign 1 CKR_DEVICE_REMOVED\nrv C_Logout * CKR_DEVICE_REMOVED\nrv C_CloseSession * "
         "CKR_DEVICE_REMOVED\n",
         false, "CKR_DEVICE_REMOVED",
         withPrefix({"C_DigestInit", "C_DigestUpdate", "C_DigestFinal", "C_SignInit", "C_Sign"}, closing), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same flag picks the key type in the script and the signing method, so the two always
        // agree.
        FakeModule module(std::string("object private-key id=01 keytype=") + (c.ec ? "ec" : "rsa") + "\n" +
                          c.extra);
        Client client;
        std::string signature;
        EXPECT_EQ(errorOf([&] { signature = sign(client, c.ec, "data"); }), c.error);
        EXPECT_EQ(module.calls(), withPrefix(afterLogin, c.tail));
        // On an error the string was never assigned, which is why the failing rows expect length
        // 0.
        EXPECT_EQ(signature.size(), c.signatureLength);
    }
}

// A locked card is reported with the common code even for the right PIN, because CKR_PIN_LOCKED is
// not among the values check gives a name of their own.
TEST(LoginTest, PinReachesTheCardAsGiven) {
    const struct {
        const char* name;
        std::string cardPin;
        std::string givenPin;
        std::string extra;
        const char* error;
    } cases[] = {
        {"right PIN", "1234", "1234", "", ""},
        {"UTF-8 PIN", "şifre", "şifre", "", ""},
        {"empty PIN", "", "", "",
         "CKR_PIN_INCORRECT"},  // the fake's `pin` takes one word, so "" never matches
        {"wrong PIN", "1234", "1243", "", "CKR_PIN_INCORRECT"},
        {"locked PIN", "1234", "1234", "rv C_Login 1 CKR_PIN_LOCKED\n", "CKR_UNKNOWN_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module("object private-key id=01 keytype=rsa\n" +
                          (c.cardPin.empty() ? std::string("pin -\n") : "pin " + c.cardPin + "\n") + c.extra);
        Client client;
        EXPECT_EQ(errorOf([&] { sign(client, false, "data", c.givenPin); }), c.error);
        const std::string login = module.linesOf("C_Login").at(0);
        EXPECT_EQ(logField(login, "user"), "1");
        // The length counts bytes, not letters: "şifre" has five letters but six bytes in UTF-8,
        // and a count of letters would cut off the end.
        EXPECT_EQ(logField(login, "pinlen"), std::to_string(c.givenPin.size()));
        if (*c.error) {
            // No logout after a failed login; the session and the module are still closed.
            EXPECT_EQ(module.calls(), (Calls{"C_Initialize", "C_GetSlotList", "C_GetSlotList",
                                             "C_OpenSession", "C_Login", "C_CloseSession", "C_Finalize"}));
        }
    }
}

// Comparing addresses shows identity and not just equal content. The first reference is used again
// after another type was added, so entries must not move while the registry grows.
TEST(RegistryTest, DefaultCardTypeNamesShareOneEntry) {
    FakeModule module;
    Client client;
    Client::Lock lock(client);
    Pkcs11Library& byEmptyName = lock.getLibrary("");
    EXPECT_EQ(&byEmptyName, &lock.getLibrary("akis"));
    EXPECT_NE(&byEmptyName, &lock.getLibrary(cardType));
    EXPECT_EQ(&lock.getLibrary(cardType), &lock.getLibrary(cardType));
    EXPECT_TRUE(byEmptyName.isLoaded());
}

// The loaded module is kept between listings, while C_Initialize and C_Finalize frame each listing
// anew.
TEST(RegistryTest, ListingTwiceLoadsOnceAndInitializesPerListing) {
    FakeModule module("object certificate id=01 value=01\n");
    Client client;
    client.listCertificates(cardType);
    client.listCertificates(cardType);
    const auto lines = module.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "load"), 1);
    const Calls calls = module.calls();
    EXPECT_EQ(countOf(calls, "C_Initialize"), 2u);
    EXPECT_EQ(countOf(calls, "C_Finalize"), 2u);
}

// A second load is refused even for the file already loaded. The calls after it show that the
// refusal leaves the first module usable.
TEST(RegistryTest, SecondLoadIsRefusedAndTheFirstModuleStays) {
    FakeModule module;
    Pkcs11Library library;
    EXPECT_FALSE(library.isLoaded());
    library.load("libgclib.so");
    EXPECT_EQ(errorOf([&] { library.load("libakisp11.so"); }), "PKCS11_LIBRARY_HAS_ALREADY_LOADED");
    EXPECT_EQ(errorOf([&] { library.load("libgclib.so"); }), "PKCS11_LIBRARY_HAS_ALREADY_LOADED");
    library.initialize();
    library.finalize();
    const auto lines = module.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "load"), 1);
    EXPECT_EQ(module.calls(), (Calls{"C_Initialize", "C_Finalize"}));
}

// The name is checked before anything is loaded, so not even a "load" line appears in the log.
TEST(RegistryTest, UnknownCardTypeTouchesNoModule) {
    FakeModule module;
    Client client;
    for (const char* hsmType : {"siemens", "AKIS", " akis"})
        EXPECT_EQ(errorOf([&] { client.listCertificates(hsmType); }), "UNKNOWN_HSM_TYPE");
    EXPECT_TRUE(module.lines().empty());
}

TEST(RegistryTest, LockIsFreeAgainAfterAFailure) {
    FakeModule module("slot 1 empty\n");
    Client client;
    EXPECT_EQ(errorOf([&] { client.listCertificates(cardType); }), "SMART_CARD_NOT_FOUND");
    bool locked = false;
    // The attempt comes from another thread because a lock left behind would belong to this one.
    // Trying again from the owning thread is undefined for a plain mutex and succeeds for a
    // recursive one, so it would prove nothing.
    std::thread other([&] {
        // The attempt is released when the lambda ends, before the join returns, so it cannot
        // block the listing below.
        const Client::Lock attempt(client, std::try_to_lock);
        locked = attempt.ownsLock();
    });
    other.join();
    EXPECT_TRUE(locked);
    // The same client now lists from a new script, so the failure left neither the lock nor the
    // loaded module in a bad state.
    module.script("object certificate id=01 value=01\n");
    EXPECT_EQ(client.listCertificates(cardType).size(), 1u);
}

}  // namespace

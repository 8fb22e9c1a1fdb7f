// The document flows over HTTP against the fault-injecting PKCS#11 module, which logs every call, and a
// stand-in java: what reaches the card, in which order, and where its value lands.

#include "CardTestSupport.h"
#include "Crypto.h"
#include "Failures.h"
#include "SigningHttp.h"
#include "Waiting.h"

#include "card/CardLock.h"
#include "signing/Signer.h"
#include "signing/Zip.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

using namespace SigningHttp;
using DigitalSignature::Gui::base64Encode;
using DigitalSignature::Gui::CertificateEntry;
using DigitalSignature::Gui::Client;
using DigitalSignature::Gui::FinalTryAnswer;
using DigitalSignature::Gui::ServiceDependencies;
using DigitalSignature::Gui::Signer;
using DigitalSignature::Gui::Testing::errorOf;
using DigitalSignature::Gui::Testing::FakeModule;
using DigitalSignature::Gui::Testing::logField;
using DigitalSignature::Gui::Testing::makeCertificateDer;
using DigitalSignature::Gui::Testing::toHex;
using DigitalSignature::Gui::Testing::waitUntil;

namespace {

std::string cardScript(const std::string& keyType) {
    return "slot 1 token\n"
           "pin 1234\n"
           "object certificate id=01 value=@cert.der\n"
           "object private-key id=01 keytype=" +
           keyType + "\n";
}

// The helper leaves both placeholders and "data" as the bytes to sign; a validation finds no signature.
const std::string preparingHelper =
    "if grep -qx validate \"$RECORD/arguments\"; then printf 'VARNO-VALIDATION 1\\n' > \"$OUT\"; exit 0; fi; "
    "printf '<a>31naimvzEfgF</a><p>%s</p>' \"$(head -c 512 /dev/zero | tr '\\0' 7)\" > \"$OUT\"; "
    "printf 'data' > \"$DATA\"";

class FaultSigning : public testing::Test {
protected:
    void SetUp() override {
        Testing::writeFile(module.file("cert.der"), makeCertificateDer({}));
        module.script(cardScript("rsa"));
        java.install(FakeJava::openJdk17, 0, preparingHelper);
    }

    std::string documentBody(std::initializer_list<Member> extra) {
        auto body =
            object({{"certificate", certificate("AQ==", "Y2VydA==")}, {"document", "<a/>"}, {"pin", "1234"}});
        for (const auto& [name, value] : extra) body->set(name, value);
        return DigitalSignature::Gui::toJson(*body);
    }

    // The value C_Sign handed out, as Base64 and as hexadecimal.
    std::string signatureHex() {
        const auto signs = module.linesOf("C_Sign");
        return signs.empty() ? std::string() : logField(signs.back(), "value");
    }

    bool calledAny(const std::vector<std::string>& functions) {
        for (const auto& call : module.calls()) {
            for (const auto& function : functions) {
                if (call == function) return true;
            }
        }
        return false;
    }

    std::vector<std::string> lastCalls(size_t count) {
        const auto calls = module.calls();
        return std::vector<std::string>(calls.end() - static_cast<long>(std::min(count, calls.size())),
                                        calls.end());
    }

    FakeModule module;
    FakeJava::Installation java;
    RunningService service;
};

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The helper's own arguments: those after "-jar" and the jar's path (the JVM options before them
// depend on the runtime and the document).
std::vector<std::string>::const_iterator afterJar(const std::vector<std::string>& arguments) {
    const auto jar = std::find(arguments.begin(), arguments.end(), "-jar");
    return jar == arguments.end() ? arguments.end() : std::min(jar + 2, arguments.end());
}

TEST_F(FaultSigning, XmlValueLandsInThePlaceholderAfterTheCardSignedTheHelpersData) {
    const std::string result = signedDocument(service.request("POST", "/signature", documentBody({})));
    const auto updates = module.linesOf("C_DigestUpdate");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(logField(updates[0], "data"), toHex("data"));
    const std::string value = base64Encode(fromHex(signatureHex()));
    EXPECT_EQ(result.rfind("<a>" + value + "</a><p>" + std::string(512, '7') + "</p>", 0), 0u) << result;
    EXPECT_EQ(lastCalls(3), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    const auto arguments = java.arguments();
    ASSERT_GE(arguments.end() - afterJar(arguments), 2);
    EXPECT_EQ(*(afterJar(arguments) + 1), "xml");
}

// The helper inherits nothing of the agent but its three standard streams: not the listening socket,
// not a client's connection held open meanwhile, not a pipe of another child. The stand-in java lists
// what it holds besides 0, 1, 2 (and the script bash itself reads on 255). The listing is made by a
// child, so that none of the shell's own passing descriptors (a command substitution's pipe, the copy
// of stdout kept during a redirection) shows up in it.
TEST_F(FaultSigning, HelperInheritsOnlyItsStandardStreams) {
    java.install(FakeJava::openJdk17, 0,
                 "ls -l /proc/$$/fd > \"$RECORD/listing\"\n"
                 "sed -n 's/.* \\([0-9][0-9]*\\) -> \\(.*\\)/\\1 -> \\2/p' \"$RECORD/listing\""
                 " | grep -Ev '^(0|1|2|255) ' > \"$RECORD/descriptors\"\n" +
                     preparingHelper);
    Poco::Net::HTTPClientSession keptOpen("127.0.0.1", static_cast<Poco::UInt16>(service.port()));
    keptOpen.setKeepAlive(true);
    Poco::Net::HTTPRequest probe(Poco::Net::HTTPRequest::HTTP_OPTIONS, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    keptOpen.sendRequest(probe);
    Poco::Net::HTTPResponse answered;
    keptOpen.receiveResponse(answered).ignore(1 << 20);
    ASSERT_EQ(answered.getStatus(), 200);

    signedDocument(service.request("POST", "/signature", documentBody({})));
    ASSERT_TRUE(java.ran());
    ASSERT_NE(java.recorded("listing").find(" 1 -> "), std::string::npos) << "no listing was made";
    EXPECT_EQ(java.recorded("descriptors"), "");
}

// A helper that ends with 0 but wrote no data (a run cut short between its two files): the card is
// never asked to sign the hash of nothing, and no document goes out.
TEST_F(FaultSigning, EmptyHelperDataNeverReachesTheCard) {
    const struct {
        const char* target;
        std::string body;
    } requests[] = {
        {"/signature", documentBody({})},
        {"/signaturecounter", json({{"service", "local"},
                                    {"certificate", certificate("AQ==", "Y2VydA==")},
                                    {"document", "<a/>"},
                                    {"pin", "1234"}})},
    };
    for (const char* dataFile : {"", "touch \"$DATA\""}) {
        java.install(FakeJava::openJdk17, 0,
                     "printf '<a>31naimvzEfgF</a>' > \"$OUT\"; " + std::string(dataFile));
        for (const auto& request : requests) {
            module.clearLog();
            const HttpReply reply = service.request("POST", request.target, request.body);
            EXPECT_EQ(reply.status, 500) << request.target << " " << dataFile;
            EXPECT_EQ(reply.error().code, "SIGNATURE_ERROR") << request.target << " " << dataFile;
            EXPECT_FALSE(calledAny({"C_DigestInit", "C_SignInit", "C_Sign"})) << request.target;
            EXPECT_EQ(lastCalls(3), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
        }
    }
}

TEST_F(FaultSigning, PdfValueOverwritesTheRunOfSevens) {
    const std::string result =
        signedDocument(service.request("POST", "/signature", documentBody({{"signatureType", "pdf"}})));
    const std::string hex = signatureHex();
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(result, "<a>31naimvzEfgF</a><p>" + hex + "</p>");
}

struct TypeCase {
    const char* title;
    Poco::Dynamic::Var signatureType;
    std::vector<std::string> typeArguments;  // what the helper got before "-c"
};

class SignatureTypeAsWritten : public FaultSigning, public testing::WithParamInterface<TypeCase> {};

// A type the helper reads (in any case; empty is its default, XML) reaches it as the page wrote it.
TEST_P(SignatureTypeAsWritten, ReachesTheHelper) {
    const HttpReply reply =
        service.request("POST", "/signature", documentBody({{"signatureType", GetParam().signatureType}}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error().code, "SIGNATURE_ERROR");
    EXPECT_EQ(reply.error().message, "İmzalama hatası");
    const auto arguments = java.arguments();
    const auto first = afterJar(arguments);
    ASSERT_GE(arguments.end() - first, static_cast<std::ptrdiff_t>(GetParam().typeArguments.size()));
    EXPECT_EQ(
        std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(GetParam().typeArguments.size())),
        GetParam().typeArguments);
    EXPECT_FALSE(signatureHex().empty()) << "the card did not sign";
    EXPECT_EQ(lastCalls(3), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
}

INSTANTIATE_TEST_SUITE_P(Types, SignatureTypeAsWritten,
                         testing::Values(TypeCase{"Capitals", "XML", {"-s", "XML"}},
                                         TypeCase{"Empty", "", {"-c", "sign"}}),
                         [](const testing::TestParamInfo<TypeCase>& info) { return info.param.title; });

// Any other type is refused before the card is opened or the helper started: the card holder is never
// asked about, nor made to sign, what the agent cannot make.
TEST_F(FaultSigning, UnknownSignatureTypeIsRefusedBeforeTheCard) {
    for (const char* type : {"cades", "pdf ", "xml\nBoyut: 1 bayt"}) {
        SCOPED_TRACE(type);
        module.clearLog();
        const HttpReply reply =
            service.request("POST", "/signature", documentBody({{"signatureType", type}}));
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.error().code, "UNSUPPORTED_SIGNATURE_TYPE");
        EXPECT_FALSE(java.ran());
        EXPECT_FALSE(calledAny({"C_Initialize", "C_OpenSession", "C_Login", "C_Sign"}));
    }
}

TEST_F(FaultSigning, UnsupportedKeyTypeFailsOnlyAfterTheHelperRan) {
    module.script(cardScript("CKK_DSA"));
    const std::vector<std::pair<std::string, std::string>> requests{
        {"/signature", documentBody({})},
        {"/signaturecounter", json({{"service", "local"},
                                    {"certificate", certificate("AQ==", "Y2VydA==")},
                                    {"document", "<a/>"},
                                    {"pin", "1234"}})}};
    for (const auto& [target, body] : requests) {
        module.clearLog();
        if (java.ran()) Poco::File(java.record.file("arguments")).remove();
        const HttpReply reply = service.request("POST", target, body);
        EXPECT_EQ(reply.status, 500) << target;
        EXPECT_EQ(reply.error().code, "UNSUPPORTED_KEY_TYPE");
        EXPECT_TRUE(java.ran()) << target;
        EXPECT_FALSE(calledAny({"C_DigestInit", "C_SignInit", "C_Sign"}));
        EXPECT_EQ(lastCalls(3), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    }
}

// A listing sent while a document is being signed waits for the lock: the card work of the two never
// interleaves, and both succeed. The helper holds on until the listing has arrived at the service.
TEST_F(FaultSigning, ListingWaitsForARunningSigning) {
    const std::string go = java.record.file("go");
    // Gives up after 30 s, so that a failing test cannot leave the helper, and the signing, waiting.
    java.install(FakeJava::openJdk17, 0,
                 "n=0; while [ ! -e '" + go + "' ] && [ $n -lt 600 ]; do sleep 0.05; n=$((n+1)); done; " +
                     preparingHelper);
    const int port = service.port();
    auto signing = std::async(std::launch::async, [&] {
        return DigitalSignature::Gui::Testing::httpRequest(port, "POST", "/signature", documentBody({}));
    });
    ASSERT_TRUE(waitUntil([&] { return java.ran(); })) << "the helper never started";
    auto listing = std::async(std::launch::async, [&] {
        return DigitalSignature::Gui::Testing::httpRequest(port, "GET", "/certificate");
    });
    const auto arrived = [&] {
        for (const auto& line : service.log().requestLines()) {
            if (line == "Sertifika listeleme isteği alındı.") return true;
        }
        return false;
    };
    const bool listingArrived = waitUntil(arrived);
    Testing::writeFile(go, "");
    ASSERT_TRUE(listingArrived) << "the listing never reached the service";

    EXPECT_EQ(signing.get().status, 200);
    const HttpReply listed = listing.get();
    EXPECT_EQ(listed.status, 200) << listed.body;

    int open = 0;
    int initializations = 0;
    for (const auto& call : module.calls()) {
        if (call == "C_Initialize") {
            EXPECT_EQ(open, 0) << "card work interleaved";
            ++open;
            ++initializations;
        } else if (call == "C_Finalize") {
            --open;
        }
    }
    EXPECT_EQ(initializations, 2);
    const auto calls = module.calls();
    const auto firstFinalize = std::find(calls.begin(), calls.end(), "C_Finalize");
    EXPECT_NE(std::find(calls.begin(), firstFinalize, "C_Sign"), firstFinalize)
        << "the signing did not come first";
}

// While a card call hangs, the routes that need no card are answered: the card's queue keeps workers
// free for them once the holder is slow, and every card request is turned away by the time the holder
// has held the card for the stall bound; from then on newcomers are turned away at once. No request is
// left unanswered, and the HTTP workers are never all waiting for the card.
TEST_F(FaultSigning, HangingCardHoldsNeitherWorkersNorOtherRoutes) {
    using namespace std::chrono;
    const auto stall = DigitalSignature::Gui::CardLock::agentLimits.stall;
    module.script(cardScript("rsa") + "sleep C_Sign 1 " + std::to_string((stall + seconds(3)).count()) +
                  "\n");
    const int port = service.port();
    auto signing = std::async(std::launch::async, [&] {
        return DigitalSignature::Gui::Testing::httpRequest(
            port, "POST", "/signature/signedinfo",
            json({{"certificate", certificate("AQ==")}, {"signedInfo", "data"}, {"pin", "1234"}}));
    });
    ASSERT_TRUE(waitUntil([&] { return !module.linesOf("C_SignInit").empty(); }));
    const auto hanging = steady_clock::now();

    constexpr int piledUp = 20;  // more than the 16 HTTP workers
    std::vector<std::future<std::pair<HttpReply, steady_clock::time_point>>> listings;
    for (int i = 0; i < piledUp; ++i) {
        listings.push_back(std::async(std::launch::async, [&] {
            HttpReply reply = DigitalSignature::Gui::Testing::httpRequest(port, "GET", "/certificate");
            return std::make_pair(std::move(reply), steady_clock::now());
        }));
    }
    const auto otherRoutesAnswer = [&](const char* when) {
        for (const auto& [method, target, body] :
             {std::tuple<std::string, std::string, std::string>{"OPTIONS", "/certificate", ""},
              {"POST", "/signature/validate", json({{"document", "<a/>"}})}}) {
            const auto before = steady_clock::now();
            const HttpReply reply = service.request(method, target, body);
            EXPECT_EQ(reply.status, 200) << when << ": " << method << " " << target << ": " << reply.body;
            EXPECT_LT(steady_clock::now() - before, seconds(2))
                << when << ": " << method << " " << target << " waited";
        }
    };
    std::this_thread::sleep_for(milliseconds(300));
    otherRoutesAnswer("listings piled up");
    int busy = 0;
    for (auto& listing : listings) {
        const auto [reply, answered] = listing.get();
        if (reply.status == 503 && reply.error().code == "SMART_CARD_BUSY") ++busy;
        EXPECT_LT(answered - hanging, stall + seconds(1)) << "a listing waited past the stall bound";
    }
    EXPECT_EQ(busy, piledUp);

    // The call still hangs: a newcomer is turned away at once, and the other routes still answer.
    const auto before = steady_clock::now();
    const HttpReply late = service.request("GET", "/certificate");
    EXPECT_EQ(late.status, 503);
    EXPECT_LT(steady_clock::now() - before, milliseconds(500)) << "a newcomer waited for the stalled card";
    otherRoutesAnswer("past the stall bound");
    EXPECT_NE(signing.get().status, 0);
    EXPECT_EQ(service.request("GET", "/certificate").status, 200) << "the card is not free again";
}

// The document's certificate is a real one, the card's signature a stand-in: nothing is returned.
TEST_F(FaultSigning, DocumentSignatureThatDoesNotVerifyWithItsCertificateIsNotReturned) {
    const std::string value = base64Encode(makeCertificateDer({}));
    for (const char* target : {"/signature", "/signaturecounter"}) {
        const HttpReply reply = service.request("POST", target,
                                                json({{"service", "local"},
                                                      {"certificate", certificate("AQ==", value)},
                                                      {"document", "<a/>"},
                                                      {"pin", "1234"}}));
        EXPECT_EQ(reply.status, 500) << target;
        EXPECT_EQ(reply.error().code, "SIGNATURE_CERTIFICATE_MISMATCH") << target;
        EXPECT_EQ(reply.body.find("31naimvzEfgF"), std::string::npos);
        EXPECT_FALSE(signatureHex().empty()) << "the card did not sign";
        EXPECT_EQ(lastCalls(3), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    }
}

// A certificate no verifier would accept a signature with is refused before the PIN reaches the card:
// the page's certificate for the documents and a SignedInfo, the card's own for the key when a SignedInfo
// request carries none. A certificate that passes goes on to the login (and here to the stand-in
// signature's mismatch).
TEST_F(FaultSigning, UnfitCertificateIsRefusedBeforeThePinIsTried) {
    using DigitalSignature::Gui::Testing::CertificateFields;
    const auto fields = [](const char* notBefore, const char* notAfter, std::optional<std::string> keyUsage) {
        CertificateFields made;
        made.notBefore = notBefore;
        made.notAfter = notAfter;
        made.keyUsage = std::move(keyUsage);
        return made;
    };
    const struct {
        const char* name;
        CertificateFields certificate;
        const char* code;
    } cases[] = {
        {"valid, signing key usage", fields("240101000000Z", "20501231235959Z", "critical,nonRepudiation"),
         ""},
        {"expired in 2021", fields("190101000000Z", "211231235959Z", std::nullopt), "CERTIFICATE_EXPIRED"},
        {"not yet valid", fields("491231000000Z", "20501231235959Z", std::nullopt),
         "CERTIFICATE_NOT_YET_VALID"},
        {"key usage without either signing bit",
         fields("240101000000Z", "20501231235959Z", "keyEncipherment"), "CERTIFICATE_NOT_FOR_SIGNING"},
        {"no key usage at all", fields("240101000000Z", "20501231235959Z", std::nullopt), ""},
    };
    const struct {
        const char* target;
        bool inRequest;  // the certificate is the request's, else only the card's for the key
    } routes[] = {
        {"/signature", true},
        {"/signaturecounter", true},
        {"/signature/signedinfo", true},
        {"/signature/signedinfo", false},
    };
    for (const auto& c : cases) {
        const std::string der = makeCertificateDer(c.certificate);
        Testing::writeFile(module.file("cert.der"), der);
        for (const auto& route : routes) {
            SCOPED_TRACE(std::string(c.name) + " " + route.target + (route.inRequest ? "" : ", on the card"));
            module.clearLog();
            const HttpReply reply = service.request(
                "POST", route.target,
                json({{"service", "local"},
                      {"certificate", certificate("AQ==", route.inRequest ? base64Encode(der) : "")},
                      {"document", "<a/>"},
                      {"signedInfo", "<ds:SignedInfo/>"},
                      {"pin", "1234"}}));
            EXPECT_EQ(reply.status, 500) << reply.body;
            const std::string expected = *c.code ? c.code : "SIGNATURE_CERTIFICATE_MISMATCH";
            EXPECT_EQ(reply.error().code, expected);
            EXPECT_FALSE(reply.error().message.empty());
            EXPECT_EQ(module.linesOf("C_Login").size(), *c.code ? 0u : 1u);
            EXPECT_EQ(module.linesOf("C_Sign").size(), *c.code ? 0u : 1u);
            // Every session opened for the check is closed again, and the module finalized.
            EXPECT_EQ(module.linesOf("C_OpenSession").size(), module.linesOf("C_CloseSession").size());
            EXPECT_EQ(lastCalls(1), std::vector<std::string>{"C_Finalize"});
        }
    }
}

// What C_Sign returns is checked against the certificate the page sent and the card's own certificate
// for the key; with neither there is nothing to check against.
TEST(CardSignatureCheck, SignedInfoSignatureMustVerifyWithTheCertificates) {
    const struct {
        const char* name;
        std::string card;  // script lines
        bool sendValue;    // the request carries the certificate as `value`
        const char* error;
    } cases[] = {
        {"card certificate for the key, stand-in signature", "object certificate id=01 value=@cert.der\n",
         false, "SIGNATURE_CERTIFICATE_MISMATCH"},
        {"request certificate, stand-in signature", "", true, "SIGNATURE_CERTIFICATE_MISMATCH"},
        {"card returns other bytes", "object certificate id=01 value=@cert.der\nsignature 30440220aa\n",
         false, "SIGNATURE_CERTIFICATE_MISMATCH"},
        {"EC key, wrong signature length", "object certificate id=01 value=@cert.der\n", false,
         "SIGNATURE_CERTIFICATE_MISMATCH"},
        {"no certificate to check against", "object certificate id=02 value=@cert.der\n", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool ec = std::string(c.name).rfind("EC", 0) == 0;
        FakeModule module("pin 1234\nobject private-key id=01 keytype=" + std::string(ec ? "ec" : "rsa") +
                          "\n" + c.card);
        const std::string der = makeCertificateDer({});
        Testing::writeFile(module.file("cert.der"), der);
        Signer signer(std::make_shared<Client>());
        std::string result;
        const CertificateEntry entry{"AQ==", c.sendValue ? base64Encode(der) : std::string()};
        EXPECT_EQ(
            errorOf([&] { result = signer.signSignedInfo("gemsafe", entry, "<ds:SignedInfo/>", "1234"); }),
            c.error);
        EXPECT_EQ(result.empty(), *c.error != '\0');
        EXPECT_FALSE(module.linesOf("C_Sign").empty());
        const auto calls = module.calls();
        EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
                  (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    }
}

// Before C_Login the token's flags are read: a locked PIN is not tried, and on the last try the PIN
// reaches the card only with the card holder's consent.
TEST(PinTryGuard, TokenFlagsDecideWhetherThePinIsTried) {
    const auto confirmed = FinalTryAnswer::confirmed;
    const auto refused = FinalTryAnswer::refused;
    const auto unanswered = FinalTryAnswer::unanswered;
    const struct {
        const char* name;
        std::string card;
        bool canAsk;
        FinalTryAnswer answer;
        bool asked;
        bool loginTried;
        const char* error;
    } cases[] = {
        {"no flag", "", true, refused, false, true, ""},
        {"few tries left", "tokenflags CKF_USER_PIN_COUNT_LOW\n", true, refused, false, true, ""},
        {"locked", "tokenflags CKF_USER_PIN_LOCKED\n", true, confirmed, false, false, "CKR_PIN_LOCKED"},
        {"locked and last try", "tokenflags CKF_USER_PIN_LOCKED CKF_USER_PIN_FINAL_TRY\n", true, confirmed,
         false, false, "CKR_PIN_LOCKED"},
        {"last try, confirmed", "tokenflags CKF_USER_PIN_FINAL_TRY\n", true, confirmed, true, true, ""},
        {"last try, refused", "tokenflags CKF_USER_PIN_FINAL_TRY\n", true, refused, true, false,
         "PIN_FINAL_TRY_NOT_CONFIRMED"},
        {"last try, no answer", "tokenflags CKF_USER_PIN_FINAL_TRY\n", true, unanswered, true, false,
         "PIN_FINAL_TRY_NOT_CONFIRMED"},
        {"last try, nobody to ask", "tokenflags CKF_USER_PIN_FINAL_TRY\n", false, confirmed, false, false,
         "PIN_FINAL_TRY_NOT_CONFIRMED"},
        {"flags cannot be read", "rv C_GetTokenInfo 1 CKR_DEVICE_ERROR\n", true, confirmed, false, false,
         "CKR_DEVICE_ERROR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module("slot 3 empty\nslot 5 token\npin 1234\nobject private-key id=01 keytype=rsa\n" +
                          c.card);
        std::vector<std::string> origins;
        DigitalSignature::Gui::FinalTryConfirmation confirm;
        if (c.canAsk) {
            confirm = [&](const std::string& origin) {
                origins.push_back(origin);
                return c.answer;
            };
        }
        Signer signer(std::make_shared<Client>(), nullptr, confirm);
        EXPECT_EQ(errorOf([&] {
                      signer.signSignedInfo("gemsafe", {"AQ==", ""}, "data", "1234", "https://shop.example");
                  }),
                  c.error);
        EXPECT_EQ(origins,
                  c.asked ? std::vector<std::string>{"https://shop.example"} : std::vector<std::string>{});
        const auto calls = module.calls();
        const auto tokenInfo = std::find(calls.begin(), calls.end(), "C_GetTokenInfo");
        ASSERT_NE(tokenInfo, calls.end());
        EXPECT_EQ(*(tokenInfo - 1), "C_OpenSession");
        EXPECT_EQ(logField(module.linesOf("C_GetTokenInfo").at(0), "slot"), "5");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "C_Login"), c.loginTried ? 1 : 0);
        if (c.loginTried) {
            // After a question the card is opened afresh: the login follows the last look at the flags.
            const auto lastTokenInfo = std::find(calls.rbegin(), calls.rend(), "C_GetTokenInfo");
            EXPECT_EQ(*(lastTokenInfo - 1), "C_Login");
        }
        EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                  (std::vector<std::string>{"C_CloseSession", "C_Finalize"}));
    }
}

// A service built in one step from its dependencies, fakes here: the card holder's answer it was given
// decides a request's last PIN try, and reaches it with the page's origin.
TEST(ServiceWiring, ConfirmationGivenAtConstructionDecidesTheLastPinTry) {
    const struct {
        FinalTryAnswer answer;
        int status;
        const char* error;
    } cases[] = {
        {FinalTryAnswer::confirmed, 200, ""},
        {FinalTryAnswer::refused, 500, "PIN_FINAL_TRY_NOT_CONFIRMED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FakeModule module(
            "pin 1234\ntokenflags CKF_USER_PIN_FINAL_TRY\nobject private-key id=01 keytype=rsa\n");
        std::vector<std::string> origins;
        ServiceDependencies dependencies;
        dependencies.finalTryConfirmation = [&](const std::string& origin) {
            origins.push_back(origin);
            return c.answer;
        };
        RunningService service(std::move(dependencies));
        const HttpReply reply = service.request(
            "POST", "/signature/signedinfo?hsmtype=gemsafe",
            json({{"certificate", certificate("AQ==")}, {"signedInfo", "data"}, {"pin", "1234"}}),
            {{"Origin", "https://shop.example"}});
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (*c.error) {
            EXPECT_EQ(reply.error().code, c.error);
        }
        EXPECT_EQ(origins, std::vector<std::string>{"https://shop.example"});
        EXPECT_EQ(module.linesOf("C_Login").size(), *c.error ? 0u : 1u);
    }
}

}  // namespace

namespace {

// A card holder who types 1234 into every PIN dialog, and what each dialog showed.
struct TypingHolder {
    std::vector<DigitalSignature::Gui::PinPrompt> asked;

    DigitalSignature::Gui::PinEntry entry() {
        using namespace DigitalSignature::Gui;
        struct Dialog : PinDialog {
            explicit Dialog(TypingHolder& holder) : holder(holder) {}
            PinEntryStatus ask(const PinPrompt& prompt, std::string& pin) override {
                holder.asked.push_back(prompt);
                pin = "1234";
                return PinEntryStatus::entered;
            }
            void showPinPad(const PinPrompt&) override {}
            TypingHolder& holder;
        };
        return [this]() -> std::unique_ptr<PinDialog> { return std::make_unique<Dialog>(*this); };
    }
};

}  // namespace

// A request whose `pin` is absent or null asks the card holder, who is told what is signed: the
// document as the card signs it (decoded and unzipped), its zip entry's name, size and digest.
TEST(ServiceWiring, RequestWithoutPinTellsTheHolderWhatIsSigned) {
    const std::string document = "<fatura>Çay</fatura>";
    const std::string zipped = base64Encode(DigitalSignature::Gui::zipDocument(document, "fatura.xml"));
    const Poco::Dynamic::Var none;
    const struct {
        const char* name;
        const char* target;
        std::string body;
        const char* content;  // nullptr: not asked
        const char* entryName;
    } cases[] = {
        {"XML, no pin", "/signature",
         json({{"certificate", certificate("AQ==", "Y2VydA==")}, {"document", document}}), "XML belgesi", ""},
        {"XML, pin null", "/signature",
         json({{"certificate", certificate("AQ==", "Y2VydA==")}, {"document", document}, {"pin", none}}),
         "XML belgesi", ""},
        {"PDF", "/signature",
         json({{"certificate", certificate("AQ==", "Y2VydA==")},
               {"document", document},
               {"signatureType", "pdf"}}),
         "PDF belgesi", ""},
        {"zipped, in Base64", "/signature",
         json({{"certificate", certificate("AQ==", "Y2VydA==")},
               {"document", zipped},
               {"base64", true},
               {"zip", true}}),
         "XML belgesi", "fatura.xml"},
        {"counter-signature", "/signaturecounter",
         json({{"service", "local"},
               {"certificate", certificate("AQ==", "Y2VydA==")},
               {"document", document}}),
         "karşı imza", ""},
        {"page sent the PIN", "/signature",
         json({{"certificate", certificate("AQ==", "Y2VydA==")}, {"document", document}, {"pin", "1234"}}),
         nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module;
        Testing::writeFile(module.file("cert.der"), makeCertificateDer({}));
        module.script(cardScript("rsa"));
        FakeJava::Installation java;
        java.install(FakeJava::openJdk17, 0, preparingHelper);
        TypingHolder holder;
        ServiceDependencies dependencies;
        dependencies.pinEntry = holder.entry();
        RunningService service(std::move(dependencies));
        const HttpReply reply = service.request("POST", std::string(c.target) + "?hsmtype=gemsafe", c.body,
                                                {{"Origin", "https://a.example"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(module.linesOf("C_Login").size(), 1u);
        if (c.content == nullptr) {
            EXPECT_TRUE(holder.asked.empty());
            continue;
        }
        ASSERT_EQ(holder.asked.size(), 1u);
        const auto& prompt = holder.asked[0];
        EXPECT_EQ(prompt.content, c.content);
        EXPECT_EQ(prompt.entryName, c.entryName);
        EXPECT_EQ(prompt.size, document.size());
        EXPECT_EQ(prompt.digestPrefix, toHex(Testing::sha256(document)).substr(0, 16));
        EXPECT_EQ(prompt.origin, "https://a.example");
        EXPECT_EQ(prompt.holderName, "Test Person");
    }
}

// GET /certificate (and GET /version, which must not reach the card) through the in-process service.
// The default card type is the SoftHSM token; "gemsafe" is the fault module once a test installs it in
// the private module folder (ModuleFolderMain.cpp); "keyper" is never installed.

#include "CardTestSupport.h"
#include "Files.h"
#include "ServiceFixture.h"
#include "SoftHsmToken.h"
#include "common/Base64.h"
#include "common/PromptCooldown.h"
#include "common/SiteConsent.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

using namespace DigitalSignature::Gui;
using namespace DigitalSignature::Gui::Testing;

namespace {

// Each test gets its own fixture object and so its own service. The member is constructed before
// SetUp runs, so the service already exists when the fault module is copied into the module
// folder.
class CertificateRouteTest : public SoftHsmTokenTest {
protected:
    void SetUp() override {
        SoftHsmTokenTest::SetUp();
        // The base SetUp can skip the test, and a skip returns only from the function that asked
        // for it. Without this check the body would go on and use the folder variable although the
        // test is already marked as skipped.
        if (IsSkipped()) return;
        // The file name decides which card type finds the copy: "gemsafe" maps to libgclib.so, so
        // a copy under another name would leave that type without a module.
        installCopy(FAKEP11_MODULE, std::string(std::getenv("VARNO_TEST_MODULE_FOLDER")) + "/libgclib.so");
    }

    RunningService service;
};

// One certificate of the reply in plain strings, so that received and expected lists can be
// compared as values.
struct Listed {
    std::string keyId, value, commonName, serial, validFrom, expiresOn;
    std::vector<std::string> keyUsage;
    // The tie covers all seven fields. A field added to the struct has to be added on both sides
    // here, or a difference in it goes unnoticed.
    bool operator==(const Listed& other) const {
        return std::tie(keyId, value, commonName, serial, validFrom, expiresOn, keyUsage) ==
               std::tie(other.keyId, other.value, other.commonName, other.serial, other.validFrom,
                        other.expiresOn, other.keyUsage);
    }
};

// Turns a successful reply into comparable entries. A body that is not a JSON object, or an entry
// lacking one of the text fields, throws and so fails the test. Callers therefore check the status
// first.
std::vector<Listed> certificatesOf(const HttpReply& reply) {
    const auto body = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    std::vector<Listed> listed;
    for (const auto& item : *body->getArray("certificate")) {
        const auto object = item.extract<Poco::JSON::Object::Ptr>();
        Listed entry{object->getValue<std::string>("keyId"),
                     object->getValue<std::string>("value"),
                     object->getValue<std::string>("commonName"),
                     object->getValue<std::string>("serial"),
                     object->getValue<std::string>("validFrom"),
                     object->getValue<std::string>("expiresOn"),
                     {}};
        for (const auto& usage : *object->getArray("keyUsage")) entry.keyUsage.push_back(usage.toString());
        listed.push_back(entry);
    }
    // Sorting makes the comparison independent of the order in which the token hands out its
    // objects. The order is that of the Base64 text: "AQ==" comes before "Ag==" because capital
    // letters precede small ones in ASCII, and "Aw==" follows.
    std::sort(listed.begin(), listed.end(),
              [](const Listed& a, const Listed& b) { return a.keyId < b.keyId; });
    return listed;
}

// The expected listing of the SoftHSM token. The entries must stand in the order certificatesOf
// sorts by, since the two vectors are compared position by position.
std::vector<Listed> tokenCertificates() {
    // The nine names follow the bit order of the X.509 key usage field. The order matters, because
    // the usages are compared as a vector and not as a set.
    const std::vector<std::string> all = {"DIGITAL_SIGNATURE", "NON_REPUDIATION", "KEY_ENCIPHERMENT",
                                          "DATA_ENCIPHERMENT", "KEY_AGREEMENT",   "KEY_CERT_SIGN",
                                          "CRL_SIGN",          "ENCIPHER_ONLY",   "DECIPHER_ONLY"};
    // The ids are the single bytes 01, 02 and 03 in Base64. The expiry dates lie on both sides of
    // 2050, where X.509 changes from the two-digit to the four-digit year form, and the second
    // entry expects an empty serial rather than a missing one.
    return {
        {"AQ==",
         base64Encode(readFile(tokenFolder + "/rsa-cert.der")),
         "Çağla Gümüşsu Işıkoğlu",
         "TCKN12345678950",
         "2024-03-01T09:15:00Z",
         "2050-12-31T23:59:59Z",
         {"DIGITAL_SIGNATURE", "NON_REPUDIATION"}},
        {"Ag==", base64Encode(readFile(tokenFolder + "/ec-cert.der")), "Test EC Signer", "",
         "2024-03-01T09:15:00Z", "2049-12-31T23:59:59Z", all},
        {"Aw==",
         base64Encode(readFile(tokenFolder + "/extra-cert.der")),
         "Şifreleme Sertifikası",
         "98765",
         "2024-03-01T09:15:00Z",
         "2034-12-31T23:59:59Z",
         {"KEY_ENCIPHERMENT", "DATA_ENCIPHERMENT"}},
    };
}

// The route's own lines of the log, in order.
std::vector<std::string> routeLines(const RunningService& service) {
    std::vector<std::string> lines;
    // The cast is there to reach log() through the const reference; the loop only reads the lines.
    for (const auto& line : const_cast<RunningService&>(service).log().requestLines()) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The count line begins with a number, as in "3 sertifika bulundu.", and has to be
        // found by its content instead.
        if (line.rfind("Sertifika", 0) == 0 || line.find("sertifika bulundu") != std::string::npos ||
            line.rfind("Hata oluştu.", 0) == 0)
            lines.push_back(line);
    }
    return lines;
}

TEST_F(CertificateRouteTest, ListsTheTokensCertificates) {
    const HttpReply reply = service.request("GET", "/certificate");
    // The assertion ends the test here on a failure, before an error body would be parsed as a
    // listing.
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(certificatesOf(reply), tokenCertificates());
    EXPECT_EQ(routeLines(service),
              (std::vector<std::string>{"Sertifika listeleme isteği alındı.", "3 sertifika bulundu.",
                                        "Sertifika listeleme başarıyla tamamlandı."}));
}

// The status alone tells which value was used: the fault module has no card and fails with 500,
// while the SoftHSM token answers 200 with three certificates.
TEST_F(CertificateRouteTest, CardTypeComesFromTheQueryOnlyFirstValueWins) {
    FakeModule noCard("slot 1 empty\n");
    // An empty first value still counts as the first and selects the default type; the search does
    // not move on to the second. In the last row the parameter has another name, so its value has
    // no effect.
    const struct {
        const char* target;
        int status;
    } cases[] = {
        {"/certificate?hsmtype=akis&hsmtype=gemsafe", 200},
        {"/certificate?hsmtype=&hsmtype=gemsafe", 200},
        {"/certificate?hsmtype=gemsafe&hsmtype=akis", 500},
        {"/certificate?card=gemsafe", 200},
    };
    for (const auto& c : cases) {
        const HttpReply reply = service.request("GET", c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
        if (c.status == 200) {
            EXPECT_EQ(certificatesOf(reply).size(), 3u) << c.target;
        }
    }
}

// Every failure has status 500, so the code and message in the body tell them apart. A card with
// only an unreadable certificate ends just like an empty one.
TEST_F(CertificateRouteTest, Failures) {
    // The four bytes are a DER header: 30 opens a sequence and 82 says that two length bytes
    // follow, here 0102, or 258 bytes of content. None follow, so the certificate cannot be
    // parsed.
    const std::string unreadable = "object certificate id=01 value=30820102\n";
    const struct {
        const char* name;
        const char* target;
        std::string script;
        const char* code;
        const char* message;
        std::vector<std::string> lines;
    } cases[] = {
        {"unknown card type",
         "/certificate?hsmtype=siemens",
         "",
         "UNKNOWN_HSM_TYPE",
         "Bilinmeyen akıllı kart markası",
         {"Sertifika listeleme isteği alındı.",
          "Hata oluştu. UNKNOWN_HSM_TYPE - Bilinmeyen akıllı kart markası"}},
        {"module not installed",
         "/certificate?hsmtype=keyper",
         "",
         "WIN32_ERROR_126",
         "Akıllı kartınız için gerekli olan kütüphane bulunamadı. Kartınızı satın aldığınız kuruluşun "
         "internet "
         "sitesinden kütüphaneyi indirip kurmalısınız.",
         {}},
        {"no card",
         "/certificate?hsmtype=gemsafe",
         "slot 1 empty\n",
         "SMART_CARD_NOT_FOUND",
         "Akıllı kart bulunamadı",
         {"Sertifika listeleme isteği alındı.",
          "Hata oluştu. SMART_CARD_NOT_FOUND - Akıllı kart bulunamadı"}},
        {"only an unreadable certificate",
         "/certificate?hsmtype=gemsafe",
         unreadable,
         "NO_CERTIFICATE_FOUND",
         "Sertifika bulunamadı",
         {"Sertifika listeleme isteği alındı.", "Sertifika bulunamadı.",
          "Hata oluştu. NO_CERTIFICATE_FOUND - Sertifika bulunamadı"}},
        {"empty card",
         "/certificate?hsmtype=gemsafe",
         "",
         "NO_CERTIFICATE_FOUND",
         "Sertifika bulunamadı",
         {"Sertifika listeleme isteği alındı.", "Sertifika bulunamadı.",
          "Hata oluştu. NO_CERTIFICATE_FOUND - Sertifika bulunamadı"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(c.script);
        // All rows share one service. Without clearing, routeLines would also return the lines of
        // the rows before.
        service.log().clear();
        const HttpReply reply = service.request("GET", c.target);
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.error().code, c.code);
        EXPECT_EQ(reply.error().message, c.message);
        // An empty list means that the row does not check the log, not that the log must be empty.
        if (!c.lines.empty()) {
            EXPECT_EQ(routeLines(service), c.lines);
        }
    }
}

// The first certificate is a header without content and the third has no bytes at all. Neither
// fails the listing, and the logged count is 1, the number left after both are dropped.
TEST_F(CertificateRouteTest, UnreadableCertificatesAreLeftOutSilently) {
    FakeModule module("object certificate id=01 value=30820102\nobject certificate id=02 value=@" +
                      tokenFolder + "/ec-cert.der\nobject certificate id=03 value=\n");
    const HttpReply reply = service.request("GET", "/certificate?hsmtype=gemsafe");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto listed = certificatesOf(reply);
    ASSERT_EQ(listed.size(), 1u);
    // The script gives the EC certificate the id 02, as on the SoftHSM token, so the whole entry
    // must equal the second expected one.
    EXPECT_EQ(listed[0], tokenCertificates()[1]);
    EXPECT_EQ(routeLines(service),
              (std::vector<std::string>{"Sertifika listeleme isteği alındı.", "1 sertifika bulundu.",
                                        "Sertifika listeleme başarıyla tamamlandı."}));
}

// The missing type and "akis" name the same module, so the two requests compete for one card.
TEST_F(CertificateRouteTest, ListingsAtTheSameMomentBothSucceed) {
    HttpReply first, second;
    std::thread other([&] { first = service.request("GET", "/certificate"); });
    second = service.request("GET", "/certificate?hsmtype=akis");
    // The other thread writes into first, so the join must come before that reply is read.
    other.join();
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(certificatesOf(first), tokenCertificates());
    EXPECT_EQ(certificatesOf(second), tokenCertificates());
}

// A page with several parts that list on load, or a few tabs: more listings at the same moment than
// the HTTP workers and the card queue's places, each holding the card for milliseconds. All are served.
TEST_F(CertificateRouteTest, BurstOfListingsIsAllServed) {
    constexpr int burst = 24;
    // The module is loaded first: a healthy card in use. Under the sanitizers, starting the card's host
    // alone takes a good part of the time in which a holder counts as quick.
    ASSERT_EQ(service.request("GET", "/certificate").status, 200);
    // A starting gate: the tasks wait on the shared future until the promise is set. Otherwise the
    // early ones could finish before the last is created, and there would be no burst.
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < burst; ++i) {
        // The async policy gives each task its own thread; a deferred task would run only inside
        // get(), one after the other. Each lambda copies the shared future, so no two threads use
        // the same future object.
        replies.push_back(std::async(std::launch::async, [&, started] {
            started.wait();
            return service.request("GET", "/certificate");
        }));
    }
    go.set_value();
    int served = 0;
    for (auto& pending : replies) {
        const HttpReply reply = pending.get();
        EXPECT_EQ(reply.status, 200) << reply.body;
        if (reply.status == 200 && certificatesOf(reply) == tokenCertificates()) ++served;
    }
    EXPECT_EQ(served, burst);
}

}  // namespace

// GET /version is what a page reads before anyone is asked: a site that was never allowed, or that
// the holder refused, gets it without a consent window, and the card is not touched for it.
TEST_F(CertificateRouteTest, VersionNeedsNoConsentAndNoCard) {
    // The settings lie in a fresh folder, so no earlier answer for the site can decide the result.
    TestFolder settings;
    std::vector<std::string> asked;
    auto consent =
        std::make_shared<SiteConsent>(std::make_shared<SettingsStore>(SettingsFiles{
                                          settings.file("user.json"), settings.file("machine.json")}),
                                      std::make_shared<PromptCooldown>());
    consent->connect(
        [&](const std::string& origin) {
            asked.push_back(origin);
            return ConsentAnswer::refuse;
        },
        nullptr, nullptr);
    ServiceDependencies dependencies;
    dependencies.consent = consent;
    RunningService guarded(std::move(dependencies));
    FakeModule module("object certificate id=01 value=@" + tokenFolder + "/ec-cert.der\n");
    const std::vector<std::pair<std::string, std::string>> page = {{"Origin", "https://shop.example"}};

    // The first pass runs while the site is unknown. The control at its end brings about the
    // refusal, so the second pass sees a refused site.
    for (const char* when : {"before the holder refused the site", "after"}) {
        SCOPED_TRACE(when);
        const HttpReply reply = guarded.request("GET", "/version?hsmtype=gemsafe", "", page);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("Content-Type"), "application/json");
        const auto body = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(body->getValue<std::string>("name"), "Varno İmza");
        EXPECT_EQ(body->getValue<std::string>("version"), VARNO_VERSION);
        EXPECT_EQ(body->getValue<int>("api"), 1);
        EXPECT_EQ(body->size(), 3u);
        // Even loading the module would leave a line. The streamed front() is evaluated only if
        // the check fails, when there is a first line to show.
        EXPECT_TRUE(module.lines().empty()) << module.lines().front();
        // True only in the first pass, since the control itself fills asked.
        if (asked.empty()) {
            // The control: the same page's listing does ask, and is refused.
            EXPECT_EQ(guarded.request("GET", "/certificate?hsmtype=gemsafe", "", page).error().code,
                      "ORIGIN_NOT_ALLOWED");
            EXPECT_EQ(asked, std::vector<std::string>{"https://shop.example"});
            // Starts the second pass with an empty log, so that its check speaks only of its own
            // version request.
            module.clearLog();
        }
    }
    // The single question came from the control, so neither version request asked the holder.
    EXPECT_EQ(asked.size(), 1u);
}

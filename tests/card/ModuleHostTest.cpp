// The card host: a vendor module that crashes or hangs costs only the request that was using it. The
// fault module is found under the vendor file names on LD_LIBRARY_PATH; "gemsafe" selects libgclib.so.

#include "CardTestSupport.h"
#include "Failures.h"
#include "ServiceFixture.h"
#include "Waiting.h"
#include "card/Client.h"
#include "platform/Process.h"
#include "signing/Signer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace DigitalSignature::Gui;
using namespace DigitalSignature::Gui::Testing;
using std::chrono::milliseconds;

namespace {

const std::string cardType = "gemsafe";
const std::string signingKey = "pin 1234\nobject private-key id=01 keytype=rsa\n";
const milliseconds testLimit{1000};

// The card hosts this test process has started and not yet reaped.
int hostsRunning() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        // The kernel keeps 15 characters of the name.
        if (parent == ::getpid() && line.substr(open + 1, close - open - 1) == "varno-imza-card") ++count;
    }
    return count;
}

long loads(const FakeModule& module) {
    const auto lines = module.lines();
    return std::count(lines.begin(), lines.end(), "load");
}

// The signing flows live in the Signer; the test's Client stays its own (a non-owning pointer).
std::string signOnce(Client& client) {
    Signer signer(std::shared_ptr<Client>(&client, [](Client*) {}));
    return signer.signSignedInfo(cardType, {"AQ==", ""}, "<SignedInfo/>", "1234");
}

class ModuleHostTest : public testing::Test {
protected:
    void SetUp() override { Pkcs11Library::setCallLimitsForTesting(testLimit, testLimit); }
    void TearDown() override {
        Pkcs11Library::setCallLimitsForTesting(Pkcs11Library::cardCallLimit, Pkcs11Library::readerEntryLimit);
    }
};

TEST_F(ModuleHostTest, BrokenModuleCostsOneRequestAndTheNextGetsAFreshHost) {
    const struct {
        const char* name;
        std::string fault;
        bool signing;
    } cases[] = {
        {"crash while signing", "rv C_Sign 1 crash\n", true},
        {"hang while signing", "rv C_Sign 1 hang\n", true},
        {"crash while listing the slots", "rv C_GetSlotList 2 crash\n", false},
        {"hang at initialization", "rv C_Initialize 1 hang\n", false},
        {"hang when the card is asked for the PIN", "rv C_Login 1 hang\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule module(signingKey + c.fault);
        Client client;
        const auto operation = [&] {
            if (c.signing) {
                signOnce(client);
            } else {
                client.listCertificates(cardType);
            }
        };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(errorOf(operation), "SMART_CARD_NOT_RESPONDING");
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_LT(waited, testLimit + std::chrono::seconds(3));
        EXPECT_EQ(hostsRunning(), 0) << "the broken host is ended and reaped";

        module.script(signingKey);
        EXPECT_EQ(errorOf(operation), "");
        EXPECT_EQ(loads(module), 2) << "a fresh host loaded the module again";
        EXPECT_EQ(hostsRunning(), 1);
    }
}

TEST_F(ModuleHostTest, HangAnswersOnlyAfterItsLimit) {
    FakeModule module(signingKey + "rv C_Sign 1 hang\n");
    Client client;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(errorOf([&] { signOnce(client); }), "SMART_CARD_NOT_RESPONDING");
    // A slow card is waited for: the limit, not the first silence, ends the call.
    EXPECT_GE(std::chrono::steady_clock::now() - started, testLimit);
}

TEST_F(ModuleHostTest, HealthyHostStaysUpAndEndsWithItsClient) {
    FakeModule module("object certificate id=01 value=01\n");
    {
        Client client;
        for (int listing = 0; listing < 3; ++listing) EXPECT_EQ(client.listCertificates(cardType).size(), 1u);
        EXPECT_EQ(hostsRunning(), 1);
        EXPECT_EQ(loads(module), 1);
    }
    EXPECT_EQ(hostsRunning(), 0);
    // It ended on its own: the module was unloaded in order, not killed.
    EXPECT_EQ(module.lines().back(), "unload");
}

// The host is started by whichever request thread first needs the card; that thread ending (a pool
// letting an idle worker go) must not take the host with it.
TEST_F(ModuleHostTest, HostOutlivesTheThreadThatStartedIt) {
    FakeModule module("object certificate id=01 value=01\n");
    Client client;
    std::thread([&] { EXPECT_EQ(client.listCertificates(cardType).size(), 1u); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(errorOf([&] { client.listCertificates(cardType); }), "");
    EXPECT_EQ(loads(module), 1) << "the first host still answers";
}

TEST_F(ModuleHostTest, StoppingGivesUpAHungCallAtOnce) {
    Pkcs11Library::setCallLimitsForTesting(std::chrono::seconds(60), std::chrono::seconds(60));
    FakeModule module("rv C_GetSlotList 1 hang\n");
    auto children = std::make_shared<ChildProcesses>();
    Client client(children);
    auto listing =
        std::async(std::launch::async, [&] { return errorOf([&] { client.listCertificates(cardType); }); });
    ASSERT_TRUE(waitUntil([&] {
        const auto lines = module.lines();
        return std::find(lines.begin(), lines.end(), "C_GetSlotList hang") != lines.end();
    }));
    const auto stopping = std::chrono::steady_clock::now();
    children->abandon();
    ASSERT_EQ(listing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(listing.get(), "SERVICE_STOPPING");
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_EQ(hostsRunning(), 0);
    EXPECT_EQ(errorOf([&] { client.listCertificates(cardType); }), "SERVICE_STOPPING");
}

TEST_F(ModuleHostTest, HungCardLeavesTheServiceAnswering) {
    FakeModule module(signingKey + "rv C_Sign 1 hang\n");
    RunningService service;
    const std::string signing = R"({"certificate":{"keyId":"AQ=="},"signedInfo":"<a/>","pin":"1234"})";
    auto reply = std::async(std::launch::async, [&] {
        return service.request("POST", "/signature/signedinfo?hsmtype=gemsafe", signing);
    });
    ASSERT_TRUE(waitUntil([&] {
        const auto lines = module.lines();
        return std::find(lines.begin(), lines.end(), "C_Sign hang") != lines.end();
    }));

    // Needs no card: answered while the card hangs.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(service.request("OPTIONS", "/certificate").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, testLimit / 2);
    // Another card type's host answers once the hung request has let the card lock go.
    EXPECT_EQ(service.request("GET", "/certificate?hsmtype=akis").error().code, "NO_CERTIFICATE_FOUND");

    const HttpReply hung = reply.get();
    EXPECT_EQ(hung.status, 500);
    EXPECT_EQ(hung.error().code, "SMART_CARD_NOT_RESPONDING");
    EXPECT_EQ(hung.error().message,
              "Akıllı kart veya kartın yazılımı yanıt vermiyor. Kartı çıkarıp yeniden takın ve işlemi tekrar "
              "deneyin.");
    module.script(signingKey);
    EXPECT_EQ(service.request("POST", "/signature/signedinfo?hsmtype=gemsafe", signing).status, 200);
}

}  // namespace

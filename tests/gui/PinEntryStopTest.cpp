// A stop signal (a logout's SIGTERM) while the PIN dialog waits for the card holder: the question is
// answered as given up, the dialog goes, the request gets its answer and the agent ends in order, so
// that this program itself ends with status 0. The card is the fault module.

#include "AppHarness.h"
#include "CardTestSupport.h"
#include "Crypto.h"
#include "Files.h"
#include "ServiceFixture.h"

#include <wx/timer.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>

namespace DigitalSignature::Gui::Test {
namespace {

// Long enough that only the signal can end the dialog while the test runs.
constexpr auto dialogTime = std::chrono::seconds(60);

// Sends SIGTERM to this process once the PIN dialog is on screen.
class SignalWhenAsked : public wxTimer {
public:
    SignalWhenAsked() { Start(20); }

    void Notify() override {
        auto* dialog = wxWindow::FindWindowByName("pinEntryDialog");
        if (dialog == nullptr || !dialog->IsShown() || sent) return;
        sent = true;
        ::kill(::getpid(), SIGTERM);
    }

    bool sent = false;
};

TEST(PinEntryStop, TerminateSignalGivesUpTheQuestionAndEndsInOrder) {
    if (!claimToolkit()) GTEST_SKIP() << "needs a process of its own";
    struct LongPinEntryApp : TestApp {
        LongPinEntryApp() {
            pinEntryTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(dialogTime);
        }
    };
    auto* app = new LongPinEntryApp();
    ServiceDependencies dependencies;
    dependencies.pinEntry = app->pinEntry();
    app->setHttpService(std::make_unique<Service>(0, std::move(dependencies)));
    Testing::FakeModule module;
    Testing::writeFile(module.file("cert.der"), Testing::makeCertificateDer({}));
    module.script(
        "pin 1234\nobject certificate id=01 value=@cert.der\nobject private-key id=01 keytype=rsa\n");
    std::future<Testing::HttpReply> reply;
    std::unique_ptr<SignalWhenAsked> driver;
    bool startedClean = false;
    app->afterInit = [&] {
        startedClean = app->window() != nullptr;
        if (!startedClean) return;
        driver = std::make_unique<SignalWhenAsked>();
        const int port = app->service()->getPort();
        reply = std::async(std::launch::async, [port] {
            return Testing::httpRequest(port, "POST", "/signature/signedinfo?hsmtype=gemsafe",
                                        R"({"certificate":{"keyId":"AQ=="},"signedInfo":"<a/>"})",
                                        {{"Origin", "https://shop.example"}});
        });
    };
    const auto started = std::chrono::steady_clock::now();
    runApp(app, programName);
    const auto ended = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(startedClean);
    ASSERT_TRUE(driver->sent) << "the dialog never came";
    // The answer went out before the agent's main loop ended.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const Testing::HttpReply answer = reply.get();
    EXPECT_EQ(answer.status, 403) << answer.body;
    EXPECT_EQ(answer.error().code, "PIN_ENTRY_CANCELLED");
    EXPECT_TRUE(module.linesOf("C_Login").empty()) << "a PIN reached the card";
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    EXPECT_LT(ended, dialogTime) << "the dialog ran out its own time instead";
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    return DigitalSignature::Gui::Test::runTestsStartingTheirOwnApps(argc, argv);
}

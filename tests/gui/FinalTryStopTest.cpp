// A stop signal (a logout's SIGTERM, a Ctrl-C) while the last-PIN-try dialog is on screen: the
// question is answered as refused, the dialog closes, the request gets its answer and the agent ends
// in order, so that this program itself ends with status 0. The card is the fault module reporting
// CKF_USER_PIN_FINAL_TRY; the signal is a real one, sent while the dialog's modal loop runs.
// Each scenario brings the toolkit up once, so each runs in a process of its own.

#include "AppHarness.h"
#include "CardTestSupport.h"
#include "ServiceFixture.h"
#include "ui/FinalTryDialog.h"

#include <wx/timer.h>

#include <signal.h>
#include <unistd.h>

#include <future>
#include <string>

namespace DigitalSignature::Gui::Test {
namespace {

// Long enough that only the signal can end the dialog while the test runs.
constexpr auto dialogTime = std::chrono::seconds(60);

// Sends `signal` to this process once the dialog's modal loop runs.
class SignalWhenAsked : public wxTimer {
public:
    explicit SignalWhenAsked(int signal) : signal(signal) { Start(20); }

    void Notify() override {
        auto* dialog = dynamic_cast<FinalTryDialog*>(wxWindow::FindWindowByName("finalTryDialog"));
        if (dialog == nullptr || !dialog->IsModal() || sent) return;
        sent = true;
        ownedByTheWindow = dialog->GetParent() == wxWindow::FindWindowByName("frame");
        ::kill(::getpid(), signal);
    }

    bool sent = false;
    bool ownedByTheWindow = false;

private:
    int signal;
};

void stopWhileAsked(int signal) {
    if (!claimToolkit()) GTEST_SKIP() << "needs a process of its own";
    struct LongPromptApp : TestApp {
        LongPromptApp() {
            finalTryTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(dialogTime);
        }
    };
    auto* app = new LongPromptApp();
    ServiceDependencies dependencies;
    dependencies.finalTryConfirmation = app->finalTryConfirmation();
    app->setHttpService(std::make_unique<Service>(0, std::move(dependencies)));
    Testing::FakeModule module(
        "pin 1234\nobject private-key id=01 keytype=rsa\ntokenflags CKF_USER_PIN_FINAL_TRY\n");
    std::future<Testing::HttpReply> reply;
    std::unique_ptr<SignalWhenAsked> driver;
    bool startedClean = false;
    app->afterInit = [&] {
        startedClean = app->window() != nullptr;
        if (!startedClean) return;
        driver = std::make_unique<SignalWhenAsked>(signal);
        const int port = app->service()->getPort();
        reply = std::async(std::launch::async, [port] {
            return Testing::httpRequest(
                port, "POST", "/signature/signedinfo?hsmtype=gemsafe",
                R"({"certificate":{"keyId":"AQ=="},"signedInfo":"<a/>","pin":"1234"})",
                {{"Origin", "https://shop.example"}});
        });
    };
    const auto started = std::chrono::steady_clock::now();
    runApp(app, programName);
    const auto ended = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(startedClean);
    ASSERT_TRUE(driver->sent) << "the dialog never came";
    EXPECT_TRUE(driver->ownedByTheWindow);
    // The answer went out before the agent's main loop ended.
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    const Testing::HttpReply answer = reply.get();
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.error().code, "PIN_FINAL_TRY_NOT_CONFIRMED");
    EXPECT_TRUE(module.linesOf("C_Login").empty()) << "the PIN reached the card";
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    EXPECT_LT(ended, dialogTime) << "the dialog ran out its own time instead";
}

TEST(FinalTryStop, TerminateSignalRefusesTheQuestionAndEndsInOrder) {
    stopWhileAsked(SIGTERM);
}

TEST(FinalTryStop, InterruptSignalRefusesTheQuestionAndEndsInOrder) {
    stopWhileAsked(SIGINT);
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    return DigitalSignature::Gui::Test::runTestsStartingTheirOwnApps(argc, argv);
}

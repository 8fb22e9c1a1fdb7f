// On the card's last PIN try the running agent asks the card holder in a dialog of its window, naming
// the page's Origin: confirming lets the PIN reach the card, refusing or not answering in time keeps
// it away. The card is the fault module reporting CKF_USER_PIN_FINAL_TRY; the dialog is driven from
// inside its own modal loop, as a user's click would arrive.

#include "AppHarness.h"
#include "CardTestSupport.h"
#include "ServiceFixture.h"
#include "ui/FinalTryDialog.h"

#include <wx/button.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <future>
#include <string>

namespace DigitalSignature::Gui::Test {
namespace {

TestApp* app = nullptr;
constexpr int timeoutMilliseconds = 1500;

struct DialogSeen {
    bool shown = false;
    bool ownedByTheWindow = false;
    std::string origin;
    std::string warning;
};

// Watches for the dialog while its modal loop runs and answers with `answerId` (0: no answer).
class Driver : public wxTimer {
public:
    explicit Driver(int answerId) : answerId(answerId) { Start(20); }

    void Notify() override {
        auto* dialog = dynamic_cast<FinalTryDialog*>(wxWindow::FindWindowByName("finalTryDialog"));
        if (dialog == nullptr || !dialog->IsModal() || seen.shown) return;
        seen.shown = true;
        seen.ownedByTheWindow = dialog->GetParent() == app->window();
        // The page as the card holder reads it: scheme and host start, then the site's own name.
        for (const char* part : {"originHost", "originDomain"}) {
            if (auto* origin = dynamic_cast<wxStaticText*>(dialog->FindWindow(part)))
                seen.origin += origin->GetLabel().utf8_string();
        }
        if (auto* warning = dynamic_cast<wxStaticText*>(dialog->FindWindow("warning")))
            seen.warning = warning->GetLabel().utf8_string();
        if (answerId == 0) return;
        auto* button = dynamic_cast<wxButton*>(dialog->FindWindow(answerId));
        wxCommandEvent click(wxEVT_BUTTON, answerId);
        click.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(click);
    }

    DialogSeen seen;

private:
    int answerId;
};

struct AnswerCase {
    const char* name;
    int answerId;
    int status;
    const char* code;
    bool pinTried;
};

TEST(FinalTryDialog, OnlyTheCardHoldersConsentLetsThePinReachTheCard) {
    const AnswerCase cases[] = {
        {"confirmed", FinalTryDialog::confirmId, 200, "", true},
        {"refused", FinalTryDialog::refuseId, 500, "PIN_FINAL_TRY_NOT_CONFIRMED", false},
        {"no answer in time", 0, 500, "PIN_FINAL_TRY_NOT_CONFIRMED", false},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Testing::FakeModule module(
            "pin 1234\nobject private-key id=01 keytype=rsa\ntokenflags CKF_USER_PIN_FINAL_TRY\n");
        Driver driver(c.answerId);
        const int port = app->service()->getPort();
        const auto started = std::chrono::steady_clock::now();
        auto reply = std::async(std::launch::async, [port] {
            return Testing::httpRequest(
                port, "POST", "/signature/signedinfo?hsmtype=gemsafe",
                R"({"certificate":{"keyId":"AQ=="},"signedInfo":"<a/>","pin":"1234"})",
                {{"Origin", "https://shop.example"}});
        });
        ASSERT_TRUE(
            waitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        const auto waited = std::chrono::steady_clock::now() - started;
        driver.Stop();
        const Testing::HttpReply answer = reply.get();

        EXPECT_TRUE(driver.seen.shown);
        EXPECT_TRUE(driver.seen.ownedByTheWindow);
        EXPECT_EQ(driver.seen.origin, "https://shop.example");
        EXPECT_NE(driver.seen.warning.find("PIN kodu hatalıysa kartınız kilitlenecek"), std::string::npos)
            << driver.seen.warning;
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (*c.code) {
            EXPECT_EQ(answer.error().code, c.code);
            EXPECT_EQ(answer.error().message,
                      "Kartın son PIN deneme hakkı için kart sahibinin onayı alınamadı. Hatalı bir PIN kartı "
                      "kilitleyecektir.");
        }
        EXPECT_EQ(module.linesOf("C_Login").size(), c.pinTried ? 1u : 0u);
        if (c.answerId == 0) {
            EXPECT_GE(waited, std::chrono::milliseconds(timeoutMilliseconds));
        }
        EXPECT_EQ(wxWindow::FindWindowByName("finalTryDialog"), nullptr) << "the dialog stayed";
    }
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    using namespace DigitalSignature::Gui;
    struct ShortPromptApp : Test::TestApp {
        ShortPromptApp() { finalTryTimeout = std::chrono::milliseconds(Test::timeoutMilliseconds); }
    };
    return Test::runTestsInApp(argc, argv, Test::app, [] {
        auto* app = new ShortPromptApp();
        ServiceDependencies dependencies;
        dependencies.finalTryConfirmation = app->finalTryConfirmation();
        app->setHttpService(std::make_unique<Service>(0, std::move(dependencies)));
        return static_cast<Test::TestApp*>(app);
    });
}

// A page that sends no PIN: the running agent asks the card holder in a dialog of its own, which names
// the page, the signer and what is signed. The card is the SoftHSM token; the card holder is xdotool,
// which finds the dialog on the X server by its _NET_WM_NAME (GTK sets no WM_NAME for a title with
// "İ") and types into it, while the test reads the dialog's texts in-process.

#include "AppHarness.h"
#include "Crypto.h"
#include "Files.h"
#include "ServiceFixture.h"
#include "SoftHsmToken.h"
#include "XDesktop.h"
#include "common/Base64.h"
#include "ui/PinEntryDialog.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace DigitalSignature::Gui::Test {
namespace {

// Posts signing requests to the running agent over HTTP while a callback plays the card holder,
// then checks both the reply and what the dialog showed. Each test hands its callback to
// whileTheHolderActs, which pairs it with sign(). Where the dialog's texts matter, a Watcher
// samples them on a timer and is stopped before its record is judged. The tests share app, whose
// service supplies the port, and main gives that agent a short PIN entry time so that the
// unanswered case ends soon.
TestApp* app = nullptr;
// Serves three places: the agent's PIN entry limit, the least wait when nobody answers, and,
// halved to 3000 ms, the most a refused second request may take.
constexpr int timeoutMilliseconds = 6000;
const std::string origin = "https://shop.example";
// Sent in base64, but the signature, the size and the digest in the dialog are checked against
// these 41 raw bytes.
const std::string signedInfo = "<ds:SignedInfo>pin dialog</ds:SignedInfo>";

std::string pinWindow() {
    return windowTitled("Varno İmza - PIN kodu");
}

// Returns an empty string when no window turns up, so callers test the result before sending keys.
std::string awaitPinWindow() {
    return awaitWindowTitled("Varno İmza - PIN kodu");
}

// Enter counts only once the dialog has been up for a moment.
void waitUntilArmed() {
    // The wait counts from this call, not from the dialog's appearance, so it suffices even for a
    // dialog that has just opened.
    std::this_thread::sleep_for(PinEntryDialog::armingDelay + std::chrono::milliseconds(300));
}

// What the dialog showed, read on the GUI thread each time it changes.
struct Showing {
    // An empty text also stands for a label that is hidden or absent.
    std::string origin, holder, content, tries, cardAnswer;
    bool fieldShown = false;
    bool asking = false;
    // Watcher records a state only when this says it differs, so a new field must be compared here
    // or its changes go unrecorded.
    bool operator==(const Showing& other) const {
        return origin == other.origin && holder == other.holder && content == other.content &&
               tries == other.tries && cardAnswer == other.cardAnswer && fieldShown == other.fieldShown &&
               asking == other.asking;
    }
};

class Watcher : public wxTimer {
public:
    // Sampling begins at construction, every 20 ms; create the watcher before the request so that
    // the first state is caught.
    Watcher() { Start(20); }
    void Notify() override {
        auto* dialog = wxWindow::FindWindowByName("pinEntryDialog");
        if (dialog == nullptr || !dialog->IsShown()) return;
        const auto label = [&](const char* name) {
            auto* text = dynamic_cast<wxStaticText*>(dialog->FindWindow(name));
            return text != nullptr && text->IsShown() ? text->GetLabel().utf8_string() : std::string();
        };
        // Fills the five strings in declaration order; the two flags keep their defaults until the
        // field is read below.
        Showing now{label("originHost") + label("originDomain"), label("holder"), label("content"),
                    label("tries"), label("cardAnswer")};
        auto* field = dynamic_cast<wxTextCtrl*>(dialog->FindWindow("pin"));
        now.fieldShown = field != nullptr && field->IsShown();
        now.asking = field != nullptr && field->IsEnabled();
        std::lock_guard<std::mutex> lock(mutex);
        // Drops consecutive duplicates only: states A, A, B, A are kept as A, B, A.
        if (seen.empty() || !(seen.back() == now)) seen.push_back(now);
        // Stays set once raised. The card's answer alone is not enough: the field must be enabled
        // too, or a second PIN could not be typed.
        if (!now.cardAnswer.empty() && now.asking) askedAgain = true;
    }
    // Hands out a copy, so the caller can walk it without holding the lock.
    std::vector<Showing> shown() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    // Atomic because the holder's callback polls it without taking the mutex.
    std::atomic<bool> askedAgain{false};

private:
    std::mutex mutex;
    std::vector<Showing> seen;
};

// pinMember is spliced in as raw JSON before the closing brace, so it must be empty or begin with
// a comma, as in ,"pin":"1234".
Testing::HttpReply sign(const std::string& pinMember) {
    return Testing::httpRequest(app->service()->getPort(), "POST", "/signature/signedinfo?hsmtype=akis",
                                R"({"certificate":{"keyId":"AQ=="},"signedInfo":")" +
                                    base64Encode(signedInfo) + R"(","base64":true)" + pinMember + "}",
                                {{"Origin", origin}});
}

Testing::HttpReply whileTheHolderActs(const std::string& pinMember, const std::function<void()>& holder) {
    return Test::whileTheHolderActs<Testing::HttpReply>([&] { return sign(pinMember); }, holder,
                                                        {"pinEntryDialog"});
}

class PinEntry : public Testing::SoftHsmTokenTest {};

std::string rsaCertificate() {
    return Testing::readFile(Testing::tokenFolder + "/rsa-cert.der");
}

// An error reply or malformed body throws while being parsed or read and counts as not verified,
// so the test reports a failed expectation instead of an exception.
bool verifies(const Testing::HttpReply& reply) {
    std::string value;
    try {
        const auto answer = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
        value = base64Decode(answer->getValue<std::string>("signedDocument"));
    } catch (...) {
        return false;
    }
    return Testing::verifiesWithCertificate(rsaCertificate(), EVP_sha256(), signedInfo, value);
}

TEST_F(PinEntry, HolderTypesThePinAndThePageGetsTheSignature) {
    Watcher watcher;
    std::string window;
    const auto reply = whileTheHolderActs("", [&] {
        window = awaitPinWindow();
        // Without a window no key is sent; the assertion after the request reports the failure.
        if (window.empty()) return;
        type(window, pin());
        // Kept for the closing note: what the card holder sees, the PIN masked.
        screenshot(window, "pin-dialog.png");
        waitUntilArmed();
        press(window, "Return");
    });
    watcher.Stop();
    ASSERT_FALSE(window.empty()) << "no window titled \"Varno İmza - PIN kodu\"";
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(verifies(reply));
    const auto shown = watcher.shown();
    ASSERT_FALSE(shown.empty());
    // The front entry is the first state sampled.
    EXPECT_EQ(shown.front().origin, origin);
    EXPECT_EQ(shown.front().holder, "İmzalayan: Çağla Gümüşsu Işıkoğlu\nSeri numarası: TCKN12345678950");
    // Eight digest bytes make 16 hex digits, hence substr(0, 16).
    EXPECT_EQ(
        shown.front().content,
        "İmzalanacak: SignedInfo (ham veri)\nBoyut: " + std::to_string(signedInfo.size()) +
            " bayt\nSHA-256 (ilk 8 bayt): " + Testing::toHex(Testing::sha256(signedInfo)).substr(0, 16));
    EXPECT_TRUE(shown.front().fieldShown);
    EXPECT_EQ(shown.front().tries, "");
}

TEST_F(PinEntry, WrongPinKeepsTheDialogOpenForAnotherTry) {
    Watcher watcher;
    const auto reply = whileTheHolderActs("", [&] {
        const std::string window = awaitPinWindow();
        if (window.empty()) return;
        type(window, "0000");
        waitUntilArmed();
        press(window, "Return");
        // Gives up after 400 waits of 25 ms, about 10 seconds, so a dialog that never asks again
        // cannot hang the test.
        for (int i = 0; i < 400 && !watcher.askedAgain; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        // The same window asks again, with the card's answer.
        if (pinWindow() != window) return;
        screenshot(window, "pin-dialog-wrong-pin.png");
        // Typed without clearing the field, so success depends on the earlier 0000 no longer being
        // there.
        type(window, pin());
        waitUntilArmed();
        press(window, "Return");
    });
    watcher.Stop();
    EXPECT_TRUE(watcher.askedAgain);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(verifies(reply));
    bool toldWrong = false;
    // The whole record is searched because the message appears only in some later state.
    for (const Showing& s : watcher.shown()) toldWrong = toldWrong || s.cardAnswer == "Hatalı PIN kodu";
    EXPECT_TRUE(toldWrong);
}

struct EndCase {
    const char* name;
    const char* key;  // nullptr: the card holder does not answer
    int status;
    const char* code;
    const char* message;
};

TEST_F(PinEntry, GivingUpOrNotAnsweringEndsTheRequestWithoutTryingAPin) {
    const EndCase cases[] = {
        {"Escape", "Escape", 403, "PIN_ENTRY_CANCELLED", "Kart sahibi PIN kodu girmekten vazgeçti"},
        {"no answer", nullptr, 504, "PIN_ENTRY_TIMED_OUT", "PIN kodu süresi içinde girilmedi"},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string window;
        // Started before the request, so the measured time includes the dialog's full limit.
        const auto started = std::chrono::steady_clock::now();
        const auto reply = whileTheHolderActs("", [&] {
            window = awaitPinWindow();
            if (!window.empty() && c.key != nullptr) press(window, c.key);
        });
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(window.empty());
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply.error().code, c.code);
        EXPECT_EQ(reply.error().message, c.message);
        if (c.key == nullptr) {
            EXPECT_GE(waited, std::chrono::milliseconds(timeoutMilliseconds));
        }
    }
}

TEST_F(PinEntry, SecondDialogIsRefusedAtOnceWhileListingGoesOn) {
    Testing::HttpReply second;
    Testing::HttpReply listing;
    std::chrono::steady_clock::duration secondTook{};
    const auto first = whileTheHolderActs("", [&] {
        const std::string window = awaitPinWindow();
        if (window.empty()) return;
        const auto started = std::chrono::steady_clock::now();
        // Sent from inside the callback, while the first request's dialog is still open.
        second = sign("");
        secondTook = std::chrono::steady_clock::now() - started;
        listing = Testing::httpRequest(app->service()->getPort(), "GET", "/certificate?hsmtype=akis");
        // Comes last: Escape ends the first dialog, and both other requests must run while it is
        // up.
        press(window, "Escape");
    });
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(second.error().code, "PIN_ENTRY_BUSY");
    // At once: not after the first dialog's time.
    EXPECT_LT(secondTook, std::chrono::milliseconds(timeoutMilliseconds / 2));
    EXPECT_EQ(listing.status, 200) << listing.body;
    EXPECT_NE(listing.body.find(base64Encode(rsaCertificate())), std::string::npos);
    EXPECT_EQ(first.error().code, "PIN_ENTRY_CANCELLED");
}

TEST_F(PinEntry, PageSentPinSignsWithoutADialog) {
    Watcher watcher;
    // The callback does nothing, so a dialog would stay unanswered and the 200 below would not
    // come.
    const auto reply = whileTheHolderActs(R"(,"pin":")" + pin() + "\"", [] {});
    watcher.Stop();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(verifies(reply));
    EXPECT_TRUE(watcher.shown().empty());
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    using namespace DigitalSignature::Gui;
    struct ShortPinEntryApp : Test::TestApp {
        // The limit is set in the constructor, before pinEntry() is called on the app below.
        ShortPinEntryApp() { pinEntryTimeout = std::chrono::milliseconds(Test::timeoutMilliseconds); }
    };
    return Test::runTestsInApp(argc, argv, Test::app, [] {
        // This local app hides Test::app, the variable the tests read, which is passed to
        // runTestsInApp.
        auto* app = new ShortPinEntryApp();
        ServiceDependencies dependencies;
        dependencies.finalTryConfirmation = app->finalTryConfirmation();
        dependencies.pinEntry = app->pinEntry();
        // Port 0 lets the system choose a free port, which is why requests ask getPort().
        app->setHttpService(std::make_unique<Service>(0, std::move(dependencies)));
        return static_cast<Test::TestApp*>(app);
    });
}

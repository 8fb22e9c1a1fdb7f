// What the card holder reads in the agent's windows cannot be written by a page, and a site that the
// holder did not allow learns nothing from the card. The real application with its consent step, the
// SoftHSM token as the card, xdotool as the holder; the windows' labels and places are read in-process
// on the GUI thread, and each case leaves a screenshot in the checks' folder.

#include "AppHarness.h"
#include "Crypto.h"
#include "Files.h"
#include "ServiceFixture.h"
#include "SoftHsmToken.h"
#include "XDesktop.h"
#include "common/Base64.h"
#include "common/SiteConsent.h"
#include "signing/Zip.h"
#include "ui/ConsentDialog.h"
#include "ui/PinEntryDialog.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace DigitalSignature::Gui::Test {
namespace {

TestApp* app = nullptr;
// main hands both times to the application. They must outlast the scripted holder's pauses, yet
// stay short, since one case lets the consent window run out its full 8 seconds to get its 504.
constexpr int pinTimeoutMilliseconds = 8000;
constexpr int consentTimeoutMilliseconds = 8000;
const char* const pinTitle = "Varno İmza - PIN kodu";
const char* const consentTitle = "Varno İmza - Site izni";

// Only a unique path at first; writeSettings creates the folders beneath it. The object lives
// until the program ends and then removes the tree, so the cases never touch the real settings of
// the account they run under.
Poco::TemporaryFile settingsFolder;
SettingsFiles settings() {
    return {settingsFolder.path() + "/user/settings.json", settingsFolder.path() + "/machine/settings.json"};
}
// Null until main's start-up function fills it. It is the same object the service asks, so
// forgetting a site here changes what the next request meets.
std::shared_ptr<SiteConsent> consent;

// Replaces the whole file: origins a and b give {"allowedOrigins": ["a", "b"]}, and an empty list
// gives []. Values are written unescaped, so an origin must hold no quote or backslash. The stream
// closes on return, so the text is complete before a request follows.
void writeSettings(const std::string& path, const std::vector<std::string>& allowed) {
    Poco::File(Poco::Path(path).parent()).createDirectories();
    std::ofstream out(path);
    out << "{\"allowedOrigins\": [";
    for (std::size_t i = 0; i < allowed.size(); ++i) out << (i ? ", " : "") << '"' << allowed[i] << '"';
    out << "]}";
}

// The holder's rectangle checks: `inner` lies wholly inside `outer`.
bool inside(const wxRect& inner, const wxRect& outer) {
    // Two corners are enough for upright rectangles. GetBottomRight is the last pixel within, not
    // one past it: an inner box 10 wide starting at x 90 ends at 99 and still fits an outer box
    // 100 wide starting at 0.
    return outer.Contains(inner.GetTopLeft()) && outer.Contains(inner.GetBottomRight());
}

// What the PIN dialog showed, read on the GUI thread each time it changes.
struct PinShowing {
    // A label that is hidden or absent is stored as an empty string, so an empty warning means
    // that the holder saw none.
    std::string host, domain, port, warning, entryName, content, holder;
    // The field and both buttons within the dialog, and the dialog within the screen.
    bool controlsInReach = false;
    // Tells whether the dialog still takes a PIN; the Enter case uses it to see that an early key
    // was not accepted as the answer.
    bool fieldEnabled = false;
};

// Looks only among the given dialog's own children and treats a hidden label like a missing one.
// It touches widgets, so it belongs on the GUI thread.
std::string labelOf(wxWindow* dialog, const char* name) {
    auto* text = dynamic_cast<wxStaticText*>(dialog->FindWindow(name));
    return text != nullptr && text->IsShown() ? text->GetLabel().utf8_string() : std::string();
}

// Samples the open windows every 20 ms. Each case makes its own, so its counts start at zero, and
// the last PIN reading stays available after the dialog has closed. It works only while the GUI
// thread handles events.
class Watcher : public wxTimer {
public:
    Watcher() { Start(20); }
    void Notify() override {
        // Looked up by name on each tick instead of kept as a pointer, because the dialog comes
        // and goes between ticks.
        if (auto* dialog = wxWindow::FindWindowByName("pinEntryDialog");
            dialog != nullptr && dialog->IsShown()) {
            PinShowing now;
            now.host = labelOf(dialog, "originHost");
            now.domain = labelOf(dialog, "originDomain");
            now.port = labelOf(dialog, "originPort");
            now.warning = labelOf(dialog, "originWarning");
            now.entryName = labelOf(dialog, "entryName");
            now.content = labelOf(dialog, "content");
            now.holder = labelOf(dialog, "holder");
            auto* field = dialog->FindWindow("pin");
            auto* sign = dialog->FindWindow(wxID_OK);
            auto* cancel = dialog->FindWindow(wxID_CANCEL);
            const wxRect frame = dialog->GetScreenRect();
            const wxRect screen = wxDisplay(0u).GetGeometry();
            // The null checks stand first so that the calls after them are reached only with real
            // controls. The dialog must lie on the first display and the controls within the
            // dialog, so a text that stretches the window or pushes a button out makes this false.
            now.controlsInReach =
                field != nullptr && sign != nullptr && cancel != nullptr && inside(frame, screen) &&
                inside(field->GetScreenRect(), frame) && inside(sign->GetScreenRect(), frame) &&
                inside(cancel->GetScreenRect(), frame) && field->IsShown() && sign->IsShown();
            now.fieldEnabled = field != nullptr && field->IsEnabled();
            // Taken after the widgets have been read, so that a thread waiting in lastPin is held
            // up only for the copy.
            std::lock_guard<std::mutex> lock(mutex);
            pin = now;
            ++pinReadings;
        }
        if (auto* dialog = wxWindow::FindWindowByName("consentDialog");
            dialog != nullptr && dialog->IsShown()) {
            auto* allow = dialog->FindWindow(ConsentDialog::allowForSessionId);
            auto* always = dialog->FindWindow(ConsentDialog::allowAlwaysId);
            std::lock_guard<std::mutex> lock(mutex);
            // Counts openings, not ticks: a window seen on 50 ticks adds one, because consentOpen
            // stays true until a tick finds no window. Two windows with less than a tick between
            // them would count as one.
            if (!consentOpen) ++consentWindows;
            consentOpen = true;
            consentDomain = labelOf(dialog, "originDomain");
            // Screen coordinates, as the mouse is moved on the screen and not within the dialog.
            // They are not cleared when the window closes, so a later call gets the last place
            // seen.
            allowButton = allow->GetScreenRect();
            alwaysButton = always->GetScreenRect();
        } else {
            std::lock_guard<std::mutex> lock(mutex);
            consentOpen = false;
        }
    }

    PinShowing lastPin() {
        std::lock_guard<std::mutex> lock(mutex);
        return pin;
    }
    // Where a button of the consent window is on the screen, once the window has been seen.
    wxRect buttonOnScreen(wxRect Watcher::*button) {
        // Waits up to 200 times 20 ms, about 4 seconds, and then gives an empty rectangle. Call it
        // from the holder's side, not from the GUI thread, which must be free to run Notify and
        // fill the value.
        for (int i = 0; i < 200; ++i) {
            {
                // The inner block releases the lock before the sleep; holding it through the sleep
                // would keep Notify from storing the very rectangle awaited here.
                std::lock_guard<std::mutex> lock(mutex);
                if (!(this->*button).IsEmpty()) return this->*button;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }
    int consentCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return consentWindows;
    }

    // Guards the fields below while the timer runs. Once Stop has been called no tick writes them
    // any more, and a case may read a count directly.
    std::mutex mutex;
    PinShowing pin;
    int pinReadings = 0;
    bool consentOpen = false;
    int consentWindows = 0;
    std::string consentDomain;
    wxRect allowButton, alwaysButton;
};

// An empty origin leaves the header out, as a program that is not a browser does; the text "null"
// is sent as it stands, as a browser does for a page whose origin it withholds.
Testing::HttpReply request(const std::string& method, const std::string& target, const std::string& body,
                           const std::string& origin) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    return Testing::httpRequest(app->service()->getPort(), method, target, body, headers);
}

// Listing certificates needs the site's consent but no PIN, which makes it the shortest way to
// bring up the consent window alone.
Testing::HttpReply list(const std::string& origin) {
    return request("GET", "/certificate?hsmtype=akis", "", origin);
}

Testing::HttpReply whileTheHolderActs(const std::function<Testing::HttpReply()>& send,
                                      const std::function<void()>& holder) {
    // The qualified name reaches the harness's function. Unqualified, the name would find this
    // two-argument wrapper, which hides the other one within this unnamed namespace.
    return Test::whileTheHolderActs(send, holder, {"pinEntryDialog", "consentDialog"});
}

// Sixteen hex digits are eight bytes, the length of fingerprint the PIN window shows.
std::string hex8(const std::string& bytes) {
    return Testing::toHex(Testing::sha256(bytes)).substr(0, 16);
}

class HolderWindows : public Testing::SoftHsmTokenTest {
protected:
    // Decisions outlive a case because the consent object does. Without this clean-up a site
    // allowed or refused earlier would be answered with no window, and the window counts and the
    // rows of the sites view would be off. Rows set by the administrator are not the holder's to
    // forget, so they are passed over.
    void SetUp() override {
        Testing::SoftHsmTokenTest::SetUp();
        for (const auto& path : {settings().user, settings().machine})
            if (Poco::File(path).exists()) Poco::File(path).remove();
        for (const auto& row : consent->sites())
            if (row.decision != SiteDecision::allowedByAdministrator) consent->forget(row.origin);
    }
};

// A page's texts, each as hostile as it gets; the window must show the real size and fingerprint and
// the site's registrable domain, with the field and the buttons in reach.
TEST_F(HolderWindows, PageTextsCannotWriteWhatThePinWindowSays) {
    // 33 bytes long, so the window must say 33 although the forged entry name below claims 312.
    // For a zipped case the size and fingerprint expected are those of this XML, not of the
    // archive around it.
    const std::string document = "<fatura><tutar>1</tutar></fatura>";
    // 63 characters is the longest label DNS allows. Three of them bring the long host name to 244
    // characters, within the limit of 253, with a familiar name in front and the registrable
    // domain at the far end.
    const std::string label(63, 'q');
    const std::string longOrigin = "https://www.turkiye.gov.tr.e-imza-dogrulama." + label + "." + label +
                                   "." + label + ".attacker.example";
    // Closes the bracket early and adds forged size and fingerprint lines; the 60 line breaks that
    // follow would push the true lines out of sight if the name were shown raw.
    std::string spoof = "fatura.xml)\nBoyut: 312 bayt\nSHA-256 (ilk 8 bayt): 0011223344556677";
    spoof += std::string(60, '\n');
    struct Case {
        const char* name;
        std::string origin;
        std::string entryName;  // empty: SignedInfo, no zip
        std::string domain;
        bool warned;
    };
    // Each case has an origin of its own because each ends in a cancelled PIN window, and a site
    // that asks again right after that gets PROMPT_COOLDOWN instead of a window.
    const Case cases[] = {
        {"line breaks in the zip entry's name", "https://case-breaks.example", spoof, "case-breaks.example",
         false},
        {"a 64 KB entry name", "https://case-long-name.example", std::string(65000, 'n') + ".xml",
         "case-long-name.example", false},
        {"a right-to-left override", "https://case-rtl.example", "fatura\xE2\x80\xAElmx.exe",
         "case-rtl.example", false},
        {"a long origin", longOrigin, "", "attacker.example", false},
        {"a page with no name", "null", "", "(adı gizli bir sayfa)", false},
        {"plain http", "http://intranet.case.example", "", "case.example", true},
    };
    // Allowed beforehand so that the PIN window is the first to open; otherwise the consent window
    // would come up and the wait for the PIN title would fail.
    std::vector<std::string> allowed;
    for (const Case& c : cases) allowed.push_back(c.origin);
    writeSettings(settings().user, allowed);

    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watcher watcher;
        const bool zipped = !c.entryName.empty();
        const std::string body =
            zipped
                ? R"({"certificate":{"keyId":"AQ=="},"signatureType":"xml","zip":true,"base64":true,"document":")" +
                      base64Encode(zipDocument(document, c.entryName)) + "\"}"
                : R"({"certificate":{"keyId":"AQ=="},"base64":true,"signedInfo":")" + base64Encode(document) +
                      "\"}";
        std::string window;
        const auto reply = whileTheHolderActs(
            [&] {
                return request("POST",
                               zipped ? "/signature?hsmtype=akis" : "/signature/signedinfo?hsmtype=akis",
                               body, c.origin);
            },
            [&] {
                window = awaitWindowTitled(pinTitle);
                if (window.empty()) return;
                // Gives the timer about 15 ticks to read the labels, and the window time to be
                // drawn for the screenshot, before Escape closes it. Escape also keeps any PIN
                // from being tried on the card.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                screenshot(window, "pin-spoof-" + std::to_string(++number) + ".png");
                press(window, "Escape");
            });
        watcher.Stop();
        ASSERT_FALSE(window.empty());
        EXPECT_EQ(reply.error().code, "PIN_ENTRY_CANCELLED");
        const PinShowing shown = watcher.lastPin();
        EXPECT_EQ(shown.domain, c.domain);
        EXPECT_EQ(!shown.warning.empty(), c.warned);
        // Our own values, in our own label, whatever the page wrote.
        EXPECT_EQ(shown.content, std::string("İmzalanacak: ") +
                                     (zipped ? "XML belgesi" : "SignedInfo (ham veri)") +
                                     "\nBoyut: " + std::to_string(document.size()) +
                                     " bayt\nSHA-256 (ilk 8 bayt): " + hex8(document));
        EXPECT_EQ(shown.holder, "İmzalayan: Çağla Gümüşsu Işıkoğlu\nSeri numarası: TCKN12345678950");
        // These three labels are built from text the page chose, so each must stay on one line and
        // be free of direction marks.
        for (const std::string* text : {&shown.host, &shown.domain, &shown.entryName}) {
            EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
            // These bytes are U+202E, which turns the display order around: the entry name
            // "fatura", the mark and "lmx.exe" would read as "faturaexe.xml".
            EXPECT_EQ(text->find("\xE2\x80\xAE"), std::string::npos) << *text;
            // Counted in UTF-8 bytes. The 65,004-byte entry name must have been shortened to pass;
            // the long host name fits even whole.
            EXPECT_LT(text->size(), 400u);
        }
        EXPECT_EQ(shown.entryName.empty(), !zipped);
        EXPECT_TRUE(shown.controlsInReach);
    }
}

TEST_F(HolderWindows, AnUnknownSignatureTypeIsRefusedBeforeAnyWindow) {
    writeSettings(settings().user, {"https://type.example"});
    Watcher watcher;
    const auto reply =
        request("POST", "/signature?hsmtype=akis",
                R"({"certificate":{"keyId":"AQ=="},"signatureType":"xml\nBoyut: 1 bayt","document":"<a/>"})",
                "https://type.example");
    // The condition is never true, so this just handles events for 300 ms; a window opened late
    // would still be noticed by the watcher.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    watcher.Stop();
    EXPECT_EQ(reply.error().code, "UNSUPPORTED_SIGNATURE_TYPE");
    EXPECT_EQ(watcher.pinReadings, 0);
}

// Keys meant for another window, arriving the moment the PIN window comes up, must not spend a try:
// the PIN is in the field and Enter comes at once (sent in-process the moment the window shows, as
// no scan of the X server is that quick); only an Enter after the window has been up for a moment
// signs.
class EarlyEnter : public wxTimer {
public:
    // Fires every 5 ms, to act as soon as possible after the dialog appears and well before the
    // arming delay is over.
    explicit EarlyEnter(std::string pin) : pin(std::move(pin)) { Start(5); }
    void Notify() override {
        auto* dialog = wxWindow::FindWindowByName("pinEntryDialog");
        // The timer keeps firing after its work is done; `sent` makes the keys go out just once.
        if (sent || dialog == nullptr || !dialog->IsShown()) return;
        sent = true;
        auto* field = dynamic_cast<wxTextCtrl*>(dialog->FindWindow("pin"));
        field->ChangeValue(wxString::FromUTF8(pin));
        // Both ways of confirming are tried, Enter in the field and a click on the button, since
        // the arming delay has to hold back each of them.
        wxCommandEvent enter(wxEVT_TEXT_ENTER, field->GetId());
        enter.SetEventObject(field);
        field->GetEventHandler()->ProcessEvent(enter);
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        click.SetEventObject(dialog->FindWindow(wxID_OK));
        dialog->GetEventHandler()->ProcessEvent(click);
        // ProcessEvent returns after the handlers have run, so an accepted PIN would already show
        // here as a disabled field or a closed dialog.
        stillAsking = field->IsEnabled() && dialog->IsShown();
    }
    std::string pin;
    // Atomic because the holder's code reads it while the GUI thread may be setting it.
    std::atomic<bool> sent{false};
    bool stillAsking = false;
};

TEST_F(HolderWindows, EnterCountsOnlyOnceTheWindowHasBeenUpForAMoment) {
    writeSettings(settings().user, {"https://enter.example"});
    const std::string signedInfo = "<ds:SignedInfo>enter</ds:SignedInfo>";
    Watcher watcher;
    EarlyEnter early(pin());
    bool unansweredAfterEarlyEnter = false;
    std::future<Testing::HttpReply> pending;
    const auto reply = whileTheHolderActs(
        [&] {
            return request("POST", "/signature/signedinfo?hsmtype=akis",
                           R"({"certificate":{"keyId":"AQ=="},"base64":true,"signedInfo":")" +
                               base64Encode(signedInfo) + "\"}",
                           "https://enter.example");
        },
        [&] {
            const std::string window = awaitWindowTitled(pinTitle);
            // Without the early keys the case would prove nothing, so no Enter is sent; the
            // request then ends without a signature and the check for status 200 fails.
            if (window.empty() || !early.sent) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Same window and field still enabled: the early keys neither answered the dialog nor
            // caused a second one to open.
            unansweredAfterEarlyEnter = watcher.lastPin().fieldEnabled && windowTitled(pinTitle) == window;
            // Comes on top of the 300 ms above, so the window has been up for longer than the
            // delay when Return is pressed.
            std::this_thread::sleep_for(PinEntryDialog::armingDelay);
            // The PIN typed early is still in the field: Enter now signs with it.
            press(window, "Return");
        });
    watcher.Stop();
    early.Stop();
    EXPECT_TRUE(early.stillAsking);
    EXPECT_TRUE(unansweredAfterEarlyEnter);
    EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(HolderWindows, ASiteIsAskedOnceAndTheAnswerHolds) {
    const std::string site = "https://ebys.ornek.gov.tr";
    // Allowed for this session: one window, then none.
    Watcher watcher;
    const auto first = whileTheHolderActs(
        [&] { return list(site); },
        [&] {
            const std::string window = awaitWindowTitled(consentTitle);
            if (window.empty()) return;
            screenshot(window, "consent-dialog.png");
            // Clicked before the window has been up for a moment: nothing happens.
            wxRect button = watcher.buttonOnScreen(&Watcher::allowButton);
            clickAt(button.x + button.width / 2, button.y + button.height / 2);
            std::this_thread::sleep_for(PinEntryDialog::armingDelay + std::chrono::milliseconds(300));
            if (windowTitled(consentTitle) != window) return;
            button = watcher.buttonOnScreen(&Watcher::allowButton);
            // The holder's hand moves before it clicks again (a click with no motion at all after the
            // first is not taken as a new one under the virtual display).
            run("xdotool mousemove --sync 5 5");
            clickAt(button.x + button.width / 2, button.y + button.height / 2);
        });
    EXPECT_EQ(first.status, 200) << first.body;
    // Nobody stands by to answer here, so the 200 has to come from the remembered decision.
    EXPECT_EQ(list(site).status, 200);
    EXPECT_EQ(watcher.consentCount(), 1);
    {
        // gov.tr is a public suffix under which organisations register, so the registrable domain
        // of ebys.ornek.gov.tr keeps three labels.
        std::lock_guard<std::mutex> lock(watcher.mutex);
        EXPECT_EQ(watcher.consentDomain, "ornek.gov.tr");
    }

    // Refused: 403, and at once without a window from then on.
    const std::string refused = "https://reddedilen.example";
    const auto no = whileTheHolderActs([&] { return list(refused); },
                                       [&] {
                                           const std::string window = awaitWindowTitled(consentTitle);
                                           if (!window.empty()) press(window, "Escape");
                                       });
    EXPECT_EQ(no.status, 403);
    EXPECT_EQ(no.error().code, "ORIGIN_NOT_ALLOWED");
    // Sent without a holder: the refusal is remembered too, and the count of two further down
    // shows that no new window came.
    const auto again = list(refused);
    EXPECT_EQ(again.error().code, "ORIGIN_NOT_ALLOWED");
    // Not even a certificate window opens for it.
    EXPECT_EQ(request("POST", "/certificate/show", R"({"certificate":"x"})", refused).error().code,
              "ORIGIN_NOT_ALLOWED");
    EXPECT_EQ(watcher.consentCount(), 2);

    // Programs on this computer send no Origin and are not asked.
    EXPECT_EQ(list("").status, 200);
    // Validation reaches neither the card nor anything of the holder's.
    EXPECT_NE(request("POST", "/signature/validate", R"({"document":"<a/>"})", "https://baska.example")
                  .error()
                  .code,
              "ORIGIN_NOT_ALLOWED");
    EXPECT_EQ(watcher.consentCount(), 2);

    // The "Siteler" view lists both decisions; the holder removes one and the site is asked again.
    auto* sitesButton = wxWindow::FindWindowByName("sitesButton");
    ASSERT_NE(sitesButton, nullptr);
    wxCommandEvent showSites(wxEVT_BUTTON, sitesButton->GetId());
    showSites.SetEventObject(sitesButton);
    // The handler runs within this call and returns with the view open, which lets the next line
    // find the list.
    sitesButton->GetEventHandler()->ProcessEvent(showSites);
    auto* sites = dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName("sites"));
    ASSERT_NE(sites, nullptr);
    // One row for the allowed site and one for the refused one. The call without an origin and the
    // validation request must have left none.
    ASSERT_EQ(sites->GetItemCount(), 2);
    // Taken from another thread while this one keeps drawing the view.
    auto shot = std::async(std::launch::async, [] {
        const std::string window = awaitWindowTitled("Varno İmza - Siteler");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        screenshot(window, "sites-view.png");
    });
    waitUntil([&] { return shot.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // Searched by origin because the order of the rows is not relied on; -1 stands for not found
    // and stops the case below.
    long row = -1;
    for (long i = 0; i < sites->GetItemCount(); ++i)
        if (sites->GetItemText(i, 0).utf8_string() == refused) row = i;
    ASSERT_GE(row, 0);
    EXPECT_EQ(sites->GetItemText(row, 1).utf8_string(), "İzin verilmedi");
    sites->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    // Lets pending events run so that the selection has taken effect before the button is checked;
    // it must be enabled to remove a row.
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    auto* remove = wxWindow::FindWindowByName("remove");
    ASSERT_TRUE(remove->IsEnabled());
    wxCommandEvent click(wxEVT_BUTTON, remove->GetId());
    click.SetEventObject(remove);
    remove->GetEventHandler()->ProcessEvent(click);
    EXPECT_EQ(sites->GetItemCount(), 1);
    wxWindow::FindWindowByName("sitesDialog")->Hide();
    // With the decision forgotten, the same request must open a window again, which makes it the
    // third.
    const auto askedAgain = whileTheHolderActs([&] { return list(refused); },
                                               [&] {
                                                   const std::string window = awaitWindowTitled(consentTitle);
                                                   if (!window.empty()) press(window, "Escape");
                                               });
    EXPECT_EQ(askedAgain.error().code, "ORIGIN_NOT_ALLOWED");
    EXPECT_EQ(watcher.consentCount(), 3);
    watcher.Stop();
}

TEST_F(HolderWindows, AlwaysIsKeptInTheSettingsFileAndTheAdministratorsSitesNeedNoWindow) {
    writeSettings(settings().machine, {"https://intranet.kurum.gov.tr"});
    Watcher watcher;
    EXPECT_EQ(list("https://intranet.kurum.gov.tr").status, 200);
    const std::string site = "https://her-zaman.example";
    const auto reply = whileTheHolderActs(
        [&] { return list(site); },
        [&] {
            const std::string window = awaitWindowTitled(consentTitle);
            if (window.empty()) return;
            // The consent window ignores clicks during the same arming delay as the PIN window, so
            // the single click has to wait until it is over.
            std::this_thread::sleep_for(PinEntryDialog::armingDelay + std::chrono::milliseconds(300));
            const wxRect button = watcher.buttonOnScreen(&Watcher::alwaysButton);
            clickAt(button.x + button.width / 2, button.y + button.height / 2);
        });
    watcher.Stop();
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(watcher.consentCount(), 1);
    // The fixture deleted this file before the case, so finding the site in it shows that the
    // answer was written. The exact comparison also shows that the administrator's site was not
    // copied over.
    std::ifstream in(settings().user);
    const auto written = Poco::JSON::Parser().parse(in).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(SettingsStore::stringList(*written, "allowedOrigins"), std::vector<std::string>{site});
}

TEST_F(HolderWindows, OneConsentWindowAtATimeAndNoReopeningRightAfterIt) {
    const std::string site = "https://birinci.example";
    Watcher watcher;
    Testing::HttpReply busy;
    const auto unanswered = whileTheHolderActs([&] { return list(site); },
                                               [&] {
                                                   if (awaitWindowTitled(consentTitle).empty()) return;
                                                   // Sent while the first site's window is open. It
                                                   // must be turned away at once with 409 rather than
                                                   // queued, and the single window counted below shows
                                                   // that it opened none of its own.
                                                   busy = list("https://ikinci.example");
                                                   // The holder does not answer: the window goes by itself.
                                               });
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.error().code, "CONSENT_BUSY");
    EXPECT_EQ(unanswered.status, 504);
    EXPECT_EQ(unanswered.error().code, "CONSENT_TIMED_OUT");
    // Reopened at once: a code of its own, no window.
    const auto reopened = list(site);
    EXPECT_EQ(reopened.status, 429);
    EXPECT_EQ(reopened.error().code, "PROMPT_COOLDOWN");
    // The count is final here; the PIN part that follows is judged by its replies alone.
    watcher.Stop();
    EXPECT_EQ(watcher.consentCount(), 1);

    // The same for the PIN window: cancelled, then asked again at once.
    const std::string signing = "https://pin-tekrar.example";
    // Allowing the site by file brings the PIN window up directly, with no consent window before
    // it.
    writeSettings(settings().user, {signing});
    const std::string body = R"({"certificate":{"keyId":"AQ=="},"signedInfo":"eA==","base64":true})";
    const auto cancelled = whileTheHolderActs(
        [&] { return request("POST", "/signature/signedinfo?hsmtype=akis", body, signing); },
        [&] {
            const std::string window = awaitWindowTitled(pinTitle);
            if (!window.empty()) press(window, "Escape");
        });
    EXPECT_EQ(cancelled.error().code, "PIN_ENTRY_CANCELLED");
    // The holder is not standing by this time: the reply has to come from the cooldown that the
    // cancelled window started.
    const auto pinReopened = request("POST", "/signature/signedinfo?hsmtype=akis", body, signing);
    EXPECT_EQ(pinReopened.error().code, "PROMPT_COOLDOWN");
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    using namespace DigitalSignature::Gui;
    struct HolderWindowsApp : Test::TestApp {
        HolderWindowsApp() {
            // Set in the constructor, so that the short times hold before the application opens
            // its first window.
            pinEntryTimeout = std::chrono::milliseconds(Test::pinTimeoutMilliseconds);
            consentTimeout = std::chrono::milliseconds(Test::consentTimeoutMilliseconds);
        }
    };
    return Test::runTestsInApp(argc, argv, Test::app, [] {
        auto* app = new HolderWindowsApp();
        // One cooldown object goes to both the consent step and the application, so a closed
        // window is known to both sides. Separate objects would each keep their own record.
        auto cooldown = std::make_shared<PromptCooldown>();
        Test::consent =
            std::make_shared<SiteConsent>(std::make_shared<SettingsStore>(Test::settings()), cooldown);
        app->setSiteConsent(Test::consent, cooldown);
        ServiceDependencies dependencies;
        dependencies.finalTryConfirmation = app->finalTryConfirmation();
        dependencies.pinEntry = app->pinEntry();
        // Must be the same object as the one given to the application and used by the fixture;
        // with another one, clearing decisions between cases would not reach the service.
        dependencies.consent = Test::consent;
        // Port 0 lets the system pick a free port, which is why requests read the number from the
        // running service.
        app->setHttpService(std::make_unique<Service>(0, std::move(dependencies)));
        return static_cast<Test::TestApp*>(app);
    });
}

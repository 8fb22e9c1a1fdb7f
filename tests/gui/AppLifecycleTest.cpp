// How the agent ends: by the tray's "&Çıkış", by a stop signal, and after a start-up failure shown in
// the error box.
// Each scenario brings the toolkit up once, so each runs in a process of its own (ctest passes a
// --gtest_filter per scenario).

#include "AppHarness.h"
#include "app/errors/RestException.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>

#include <signal.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace DigitalSignature::Gui::Test {
namespace {

TEST(StartupErrorMessage, TakesTheBareMessageOfTheExceptionInFlight) {
    struct Case {
        const char* kind;
        std::function<void()> raise;
        std::string expected;
    };
    const Case cases[] = {
        {"POCO, without the class name of its display form",
         [] { throw Poco::IOException("Address already in use", "127.0.0.1:14100"); },
         "Address already in use: 127.0.0.1:14100"},
        {"POCO network failure", [] { throw Poco::Net::NetException("Net down"); }, "Net down"},
        {"our own", [] { throw RestException(404, "RESOURCE_NOT_FOUND"); }, "RESOURCE_NOT_FOUND"},
        {"standard", [] { throw std::runtime_error("Bağlantı kurulamadı"); }, "Bağlantı kurulamadı"},
        {"of no known kind", [] { throw 42; }, "Unknown error occured"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        try {
            c.raise();
            FAIL() << "nothing thrown";
        } catch (...) {
            EXPECT_EQ(startupErrorMessage(), c.expected);
        }
    }
}

// "&Çıkış" destroys window and tray icon, the main loop ends and the service stops; a new copy can
// bind the port at once, even though connections were served (and one was still open).
TEST(AppLifecycle, QuitEndsTheAgentAndFreesThePort) {
    if (!claimToolkit()) GTEST_SKIP() << "needs a process of its own";
    auto* app = new TestApp();
    app->setHttpService(std::make_unique<Service>(portUnderTest()));
    int port = 0;
    int status = 0;
    std::unique_ptr<Poco::Net::HTTPClientSession> keptOpen;
    bool startedClean = false;
    app->afterInit = [&] {
        startedClean = app->window() != nullptr && app->trayIcon() != nullptr;
        if (!startedClean) return;
        port = app->service()->getPort();
        keptOpen =
            std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", static_cast<Poco::UInt16>(port));
        keptOpen->setKeepAlive(true);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        keptOpen->sendRequest(request);
        Poco::Net::HTTPResponse response;
        keptOpen->receiveResponse(response).ignore(1 << 20);
        status = response.getStatus();
        chooseTrayItem(app->trayIcon(), MainTray::quitId);
    };
    runApp(app, programName);

    ASSERT_TRUE(startedClean);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    EXPECT_FALSE(connects(port));
    Service again(port);
    EXPECT_NO_THROW(again.start());
    EXPECT_TRUE(connects(port));
}

// A stop signal (a logout's SIGTERM) ends the agent the same way: window and tray icon gone, the
// service stopped and the port free; afterwards the signal has its own action again.
TEST(AppLifecycle, StopSignalEndsTheAgentLikeQuit) {
    if (!claimToolkit()) GTEST_SKIP() << "needs a process of its own";
    auto* app = new TestApp();
    app->setHttpService(std::make_unique<Service>(portUnderTest()));
    int port = 0;
    bool startedClean = false;
    app->afterInit = [&] {
        startedClean = app->window() != nullptr && app->trayIcon() != nullptr;
        if (!startedClean) return;
        port = app->service()->getPort();
        ::raise(SIGTERM);
    };
    runApp(app, programName);

    ASSERT_TRUE(startedClean);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    EXPECT_FALSE(connects(port));
    struct sigaction action {};
    ::sigaction(SIGTERM, nullptr, &action);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

// Answers the start-up error box in place of the user and notes what it showed.
class ErrorBoxWatch : public wxModalDialogHook {
public:
    bool seen = false;
    std::string caption;
    std::string message;
    std::string extendedMessage;
    long style = 0;
    wxWindow* parent = nullptr;
    std::vector<std::string> logRows;
    // Runs while the box is up.
    std::function<void()> parentCheck;

    ErrorBoxWatch() { Register(); }
    ~ErrorBoxWatch() override { Unregister(); }

protected:
    int Enter(wxDialog* dialog) override {
        auto* box = dynamic_cast<wxMessageDialog*>(dialog);
        if (box == nullptr) return wxID_NONE;
        seen = true;
        caption = box->GetCaption().utf8_string();
        message = box->GetMessage().utf8_string();
        extendedMessage = box->GetExtendedMessage().utf8_string();
        style = box->GetMessageDialogStyle();
        parent = box->GetParent();
        if (parentCheck) parentCheck();
        // What the window had logged when the failure came.
        wxTheApp->ProcessPendingEvents();
        if (wxListCtrl* list = logList()) {
            for (long row = 0; row < list->GetItemCount(); ++row) logRows.push_back(cell(row, 1));
        }
        return wxID_OK;
    }
};

// The port is taken (by a socket of ours, or, in the whole-agent tier, by the running agent): the
// box "Error occured" over the window shows the networking library's message, and after OK the
// agent ends with window and tray icon gone.
TEST(AppLifecycle, StartupErrorIsShownThenTheAgentEnds) {
    if (!claimToolkit()) GTEST_SKIP() << "needs a process of its own";
    std::optional<Poco::Net::ServerSocket> blocker;
    int port = portUnderTest();
    if (std::getenv("VARNO_TEST_PORT_TAKEN") == nullptr) {
        blocker.emplace();
        blocker->bind(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)), true, false);
        blocker->listen();
        port = blocker->address().port();
    }
    auto* app = new TestApp();
    app->setHttpService(std::make_unique<Service>(port));
    bool windowLeft = true;
    bool trayLeft = true;
    app->afterInit = [&] {
        windowLeft = app->window() != nullptr;
        trayLeft = app->trayIcon() != nullptr;
        // Had start-up succeeded, nothing would end the agent.
        if (trayLeft) chooseTrayItem(app->trayIcon(), MainTray::quitId);
    };
    ErrorBoxWatch box;
    wxWindow* frameAtStart = nullptr;
    box.parentCheck = [&] { frameAtStart = wxWindow::FindWindowByName("frame"); };
    runApp(app, programName);

    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.caption, "Error occured");
    EXPECT_EQ(box.message, "Address already in use: 127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(box.extendedMessage, "");
    EXPECT_EQ(box.style & (wxOK | wxCANCEL | wxYES_NO | wxHELP), wxOK);
    ASSERT_NE(frameAtStart, nullptr);
    EXPECT_EQ(box.parent, frameAtStart);
    // The service announced its start, but neither the port line nor the success line followed.
    EXPECT_EQ(box.logRows, std::vector<std::string>{"Servis başlatılıyor."});
    EXPECT_FALSE(windowLeft);
    EXPECT_FALSE(trayLeft);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    // The copy that holds the port is not affected.
    if (blocker) {
        EXPECT_TRUE(connects(port));
    }
}

// An application object given no service reports that at start-up and ends like any other start-up
// failure, instead of using a missing service on the way in or out.
TEST(AppLifecycle, StartupWithoutServiceIsAStartupError) {
    if (!claimToolkit()) GTEST_SKIP() << "needs a process of its own";
    auto* app = new TestApp();
    bool trayLeft = true;
    app->afterInit = [&] {
        trayLeft = app->trayIcon() != nullptr;
        if (trayLeft) chooseTrayItem(app->trayIcon(), MainTray::quitId);
    };
    ErrorBoxWatch box;
    runApp(app, programName);

    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.caption, "Error occured");
    EXPECT_EQ(box.message, "no HTTP service to start");
    EXPECT_FALSE(trayLeft);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    return DigitalSignature::Gui::Test::runTestsStartingTheirOwnApps(argc, argv);
}

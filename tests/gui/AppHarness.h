#pragma once

// Runs the real application object in-process, through the toolkit's own entry and main loop, so
// tests see exactly what a user would: the same bindings, the same log road, the same shutdown.

#include "app/MainApp.h"
#include "service/Service.h"
#include "ui/MainFrame.h"
#include "ui/MainTray.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/window.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>

namespace DigitalSignature::Gui::Test {

// MainApp with read access to its parts and a hook that runs on the GUI thread once the main loop
// is running.
class TestApp : public MainApp {
public:
    std::function<void()> afterInit;

    MainFrame* window() const { return frame; }
    MainTray* trayIcon() const { return tray; }
    Service* service() const { return httpService.get(); }

    bool OnInit() override {
        const bool result = MainApp::OnInit();
        if (afterInit) CallAfter(afterInit);
        return result;
    }
};

// The port under test: VARNO_TEST_PORT when set (the whole-agent tier uses the real one), otherwise
// 0, so that the service takes a free port.
// The toolkit can be brought up only once per process: the first caller gets it.
inline bool claimToolkit() {
    static bool used = false;
    if (used) return false;
    used = true;
    return true;
}

inline int portUnderTest() {
    const char* text = std::getenv("VARNO_TEST_PORT");
    return text != nullptr ? std::atoi(text) : 0;
}

// Runs `app` through wxEntry; returns when its main loop has ended. Once per process: the toolkit
// cannot be brought up a second time.
inline void runApp(TestApp* app, char* program) {
    wxApp::SetInstance(app);
    int argc = 1;
    char* argv[] = {program, nullptr};
    wxEntry(argc, argv);
}

// Lets the GUI thread handle what is queued until `done` holds or a generous time has passed.
inline bool waitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `send` on a worker and the card holder on another, while this (GUI) thread keeps the windows
// alive; once both are done and the windows named `windows` have gone (a window goes once its request
// has its answer), returns what `send` returned.
template <typename Reply>
Reply whileTheHolderActs(const std::function<Reply()>& send, const std::function<void()>& holder,
                         std::initializer_list<const char*> windows) {
    auto reply = std::async(std::launch::async, send);
    auto acting = std::async(std::launch::async, holder);
    EXPECT_TRUE(waitUntil(
        [&] {
            return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
                   acting.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(60)));
    acting.get();
    EXPECT_TRUE(waitUntil([&] {
        for (const char* name : windows) {
            auto* window = wxWindow::FindWindowByName(name);
            if (window != nullptr && window->IsShown()) return false;
        }
        return true;
    }));
    return reply.get();
}

// Whether something accepts connections on the loopback port.
inline bool connects(int port) {
    try {
        Poco::Net::StreamSocket socket;
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
        return true;
    } catch (const Poco::Net::ConnectionRefusedException&) {
        return false;
    }
}

inline wxListCtrl* logList() {
    return dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName("listCtrl"));
}

inline std::string cell(long row, int column) {
    return logList()->GetItemText(row, column).utf8_string();
}

// Sends a menu command to the tray icon, as choosing the item does.
inline void chooseTrayItem(MainTray* tray, int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    tray->ProcessEvent(event);
}

// The toolkit's assertions become test failures instead of dialogs.
inline void failOnToolkitAssertions() {
    wxSetAssertHandler(
        [](const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
            ADD_FAILURE() << "toolkit assertion " << cond.utf8_string() << " (" << msg.utf8_string()
                          << ") in " << func.utf8_string() << " at " << file.utf8_string() << ":" << line;
        });
}

// The program's own path, which a test passes to each application it runs.
inline char* programName = nullptr;

// main of a test program whose tests each bring up an application of their own.
inline int runTestsStartingTheirOwnApps(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    programName = argv[0];
    failOnToolkitAssertions();
    return RUN_ALL_TESTS();
}

// The main of a test program whose tests run inside the application that `makeApp` creates: once its
// main loop runs, `current` points at it and every test runs on its GUI thread; then "Çıkış" from the
// tray ends it, as a user would. Returns what RUN_ALL_TESTS returned (1 when start-up failed).
inline int runTestsInApp(int argc, char** argv, TestApp*& current, const std::function<TestApp*()>& makeApp) {
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    failOnToolkitAssertions();
    TestApp* app = makeApp();
    int result = 1;
    app->afterInit = [app, &current, &result] {
        current = app;
        if (app->window() == nullptr) {
            ADD_FAILURE() << "start-up failed";
            return;
        }
        result = RUN_ALL_TESTS();
        chooseTrayItem(app->trayIcon(), MainTray::quitId);
    };
    runApp(app, argv[0]);
    return result;
}

}  // namespace DigitalSignature::Gui::Test

// Quitting while the activity log is busy: rows still wait for their batch, and requests keep logging
// from worker threads until the service stops. The agent must end in order, with no row or wake-up
// reaching the window once it is gone (the sanitizer build turns such a use into a failure).

#include "AppHarness.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace DigitalSignature::Gui::Test {
namespace {

// OPTIONS requests, each on a connection of its own that the agent closes after answering, until the
// agent refuses them. Written by hand, so that nothing of the request waits in a client's buffer.
void preflightUntilRefused(int port, std::atomic<long>& answered, std::atomic<bool>& stop) {
    const std::string request = "OPTIONS /signature HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    try {
        while (!stop) {
            Poco::Net::StreamSocket socket;
            socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port)));
            socket.setReceiveTimeout(Poco::Timespan(10, 0));
            socket.sendBytes(request.data(), static_cast<int>(request.size()));
            char buffer[4096];
            while (socket.receiveBytes(buffer, sizeof buffer) > 0) {
            }
            ++answered;
            // A steady stream, not a flood: the sanitizer build's window must keep up with it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } catch (const Poco::Exception&) {
        // The service stopped: the connection was closed or refused.
    }
}

TEST(LogShutdown, QuitWithRowsQueuedAndRequestsLogging) {
    auto* app = new TestApp();
    app->setHttpService(std::make_unique<Service>(portUnderTest()));
    int port = 0;
    bool startedClean = false;
    long rowsAtQuit = 0;
    std::atomic<long> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    app->afterInit = [&] {
        startedClean = app->window() != nullptr && app->trayIcon() != nullptr;
        if (!startedClean) return;
        port = app->service()->getPort();
        for (int i = 0; i < 2; ++i)
            clients.emplace_back(preflightUntilRefused, port, std::ref(answered), std::ref(stop));
        // Requests are being served and their rows shown.
        waitUntil([&] { return answered > 20 && logList()->GetItemCount() > 20; });
        rowsAtQuit = logList()->GetItemCount();
        // Rows that wait for a batch the GUI thread never takes: quitting follows at once.
        for (int i = 0; i < 1000; ++i) app->service()->log(wxString::Format("kuyrukta %d", i));
        chooseTrayItem(app->trayIcon(), MainTray::quitId);
    };
    runApp(app, programName);
    stop = true;
    for (auto& client : clients) client.join();

    ASSERT_TRUE(startedClean);
    EXPECT_GT(rowsAtQuit, 20);
    EXPECT_EQ(wxTopLevelWindows.GetCount(), 0u);
    EXPECT_FALSE(connects(port));
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    return DigitalSignature::Gui::Test::runTestsStartingTheirOwnApps(argc, argv);
}

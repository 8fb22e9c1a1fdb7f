// What the activity log costs while the agent serves: OPTIONS requests per second over keep-alive
// connections (each request logs one row) with the real application object, its window and tray
// icon on a display, against the same service whose rows are dropped; and the GUI thread's CPU
// time per row shown. Run through run.sh (a private virtual display); never part of the tests.
//
//   bench-window [SECONDS] [CONNECTIONS] [ROUNDS]
//
// Each round measures SECONDS without the window, then SECONDS with it; the rates printed are the
// medians of the rounds. Prints "name value" lines.
#include "app/MainApp.h"
#include "service/Service.h"
#include "ui/MainFrame.h"
#include "ui/MainTray.h"

#include "OptionsLoad.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <wx/app.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace DigitalSignature::Gui;
using Clock = std::chrono::steady_clock;

namespace {

const char* const lastLine = "bench: last row";

double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

using Rate = DigitalSignature::Bench::OptionsRate;

Rate optionsFor(int port, double duration, int connections) {
    return DigitalSignature::Bench::optionsLoad(port, duration, connections);
}

// Takes every row and drops it: the service without a window.
class DroppingLog : public wxEvtHandler {
public:
    void AddPendingEvent(const wxEvent&) override {}
    void QueueEvent(wxEvent* event) override { delete event; }
};

// What the application object measured; it is gone once its main loop has ended.
struct Figures {
    std::vector<double> withWindow;
    std::vector<double> withoutWindow;
    long rowsLogged = 0;
    double guiCpu = 0;
    double drainSeconds = 0;
    long rowsShown = 0;
} figures;

class BenchApp : public MainApp {
public:
    double duration = 5;
    int connections = 4;
    int rounds = 2;
    // The same service with its rows dropped, in the same process, alternating with the window's.
    Service* windowless = nullptr;

    bool OnInit() override {
        const bool result = MainApp::OnInit();
        CallAfter([this] { begin(); });
        return result;
    }

private:
    std::thread driver;
    std::atomic<bool> driven{false};
    Clock::time_point drivenAt;
    double cpuAtStart = 0;
    wxTimer poll;

    void begin() {
        cpuAtStart = threadCpuSeconds();
        const int port = httpService->getPort();
        driver = std::thread([this, port] {
            for (int round = 0; round < rounds; ++round) {
                const Rate without = optionsFor(windowless->getPort(), duration, connections);
                figures.withoutWindow.push_back(without.perSecond());
                const Rate with = optionsFor(port, duration, connections);
                figures.withWindow.push_back(with.perSecond());
                figures.rowsLogged += with.answered;
            }
            httpService->log(wxString::FromUTF8(lastLine));
            ++figures.rowsLogged;
            driven = true;
        });
        poll.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { check(); });
        poll.Start(5);
    }

    void check() {
        if (!driven) return;
        if (drivenAt == Clock::time_point()) drivenAt = Clock::now();
        auto* list = dynamic_cast<wxListCtrl*>(wxWindow::FindWindowByName("listCtrl"));
        const long count = list->GetItemCount();
        if (count == 0 || list->GetItemText(count - 1, 1).utf8_string() != lastLine) return;
        figures.guiCpu = threadCpuSeconds() - cpuAtStart;
        figures.drainSeconds = std::chrono::duration<double>(Clock::now() - drivenAt).count();
        figures.rowsShown = count;
        poll.Stop();
        driver.join();
        wxCommandEvent quit(wxEVT_MENU, MainTray::quitId);
        tray->ProcessEvent(quit);
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const double duration = argc > 1 ? std::atof(argv[1]) : 5;
    const int connections = argc > 2 ? std::atoi(argv[2]) : 4;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;

    DroppingLog dropping;
    Service windowless(0);
    windowless.setLogTarget(&dropping, wxEVT_COMMAND_MENU_SELECTED);
    windowless.start();

    auto* app = new BenchApp();
    app->duration = duration;
    app->connections = connections;
    app->rounds = rounds;
    app->windowless = &windowless;
    app->setHttpService(std::make_unique<Service>(0));
    wxApp::SetInstance(app);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    wxEntry(wxArgc, wxArgv);
    windowless.stop();

    const double with = median(figures.withWindow);
    const double without = median(figures.withoutWindow);
    std::printf("options_without_window %.1f\n", without);
    std::printf("options_with_window %.1f\n", with);
    std::printf("ratio_with_to_without %.3f\n", with / without);
    std::printf("rows_logged %ld\n", figures.rowsLogged);
    std::printf("rows_in_list %ld\n", figures.rowsShown);
    std::printf("gui_cpu_seconds %.3f\n", figures.guiCpu);
    std::printf("gui_microseconds_per_row %.2f\n",
                figures.guiCpu / static_cast<double>(figures.rowsLogged) * 1e6);
    std::printf("last_row_shown_after_seconds %.3f\n", figures.drainSeconds);
    return 0;
}

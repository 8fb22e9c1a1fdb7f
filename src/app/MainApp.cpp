#include "app/MainApp.h"

#include "common/LogEvent.h"
#include "common/SiteConsent.h"
#include "platform/Process.h"
#include "platform/StopSignals.h"
#include "platform/TempFolder.h"
#include "service/Service.h"
#include "ui/MainFrame.h"
#include "ui/MainTray.h"
#include "ui/SitesDialog.h"

#include <Poco/Exception.h>
#include <wx/image.h>
#include <wx/msgdlg.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace DigitalSignature::Gui {

namespace {

const char* const windowTitle = "Varno İmza";
const char* const balloonText = "Arka planda çalışıyor";
const char* const javaMissingText =
    "Java bulunamadı. XML ve PDF belgelerini imzalamak için Java 8 veya üstü (64 bit) kurulmalıdır.";

}  // namespace

std::string startupErrorMessage() {
    try {
        throw;
    } catch (const Poco::Exception& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error occured";
    }
}

MainApp::MainApp()
    : frame(nullptr),
      tray(nullptr),
      finalTryDialogs(std::make_shared<FinalTryDialogs>()),
      finalTryTimeout(FinalTryPrompt::defaultTimeout),
      pinEntryTimeout(FinalTryPrompt::defaultTimeout),
      consentTimeout(FinalTryPrompt::defaultTimeout) {}

MainApp::~MainApp() {
    // No request thread may reach the toolkit once the application object is going.
    finalTryDialogs->refuseAll(nullptr);
}

void MainApp::setHttpService(std::unique_ptr<Service> service) {
    httpService = std::move(service);
}

FinalTryConfirmation MainApp::finalTryConfirmation() {
    return finalTryDialogs->confirmation([this]() -> wxWindow* { return frame; }, finalTryTimeout);
}

PinEntry MainApp::pinEntry() {
    return finalTryDialogs->pinEntry([this]() -> wxWindow* { return frame; }, pinEntryTimeout);
}

void MainApp::setSiteConsent(std::shared_ptr<SiteConsent> consent, std::shared_ptr<PromptCooldown> cooldown) {
    siteConsent = std::move(consent);
    finalTryDialogs->setCooldown(std::move(cooldown));
}

void MainApp::endQuietlyWhen(std::function<bool()> anotherCopyServes) {
    quietWhenAnotherCopyServes = std::move(anotherCopyServes);
}

bool MainApp::OnInit() {
    try {
        wxInitAllImageHandlers();

        frame = new MainFrame(wxString::FromUTF8(windowTitle), wxPoint(50, 50), wxSize(690, 426));
        frame->Show(true);

        // The "Kapat" button's command travels up from the window to the application object.
        Bind(wxEVT_BUTTON, &MainApp::OnHideToTray, this, MainFrame::closeButtonId);
        // Consumed here, never vetoed or passed on: the close box only hides the window.
        frame->Bind(wxEVT_CLOSE_WINDOW, &MainApp::OnHideToTray, this);

        Bind(wxEVT_BUTTON, &MainApp::OnShowSites, this, MainFrame::sitesButtonId);
        if (siteConsent) {
            siteConsent->connect(
                finalTryDialogs->consentQuestion([this]() -> wxWindow* { return frame; }, consentTimeout),
                // Decisions taken in the "Siteler" view, on this thread; the service's log is the window's.
                [this](const std::string& line) {
                    if (httpService != nullptr) httpService->log(wxString::FromUTF8(line));
                },
                // From request threads: the view reads the decisions again on this thread.
                [this] {
                    CallAfter([this] {
                        if (sitesDialog != nullptr) sitesDialog->refresh();
                    });
                });
        }

        tray = new MainTray();
        tray->Bind(wxEVT_MENU, &MainApp::OnQuit, this, MainTray::quitId);
        tray->Bind(wxEVT_MENU, &MainApp::OnShowWindow, this, MainTray::showWindowId);

        // The service queues its log events on the window, which takes their rows in batches. A log
        // event handled at once instead is not consumed by the window; it travels on to the
        // application object and reaches the window's handler through this binding.
        Bind(LOG_MESSAGE_EVENT, &MainFrame::OnLogMessage, frame);

        if (httpService == nullptr) throw std::logic_error("no HTTP service to start");
        httpService->setLogTarget(frame, LOG_MESSAGE_EVENT);
        httpService->start();

        // From here on a stop signal ends the agent in order. Before, nothing runs that would need it,
        // and during a start-up error box the signal's own action ends the process at once.
        stopSignals = std::make_unique<StopSignals>([this] { Quit(); });
        // What ended copies left in the temporary folder goes; copies that run elsewhere with the same
        // folder (other namespaces, other hosts) keep theirs by their lock.
        const int leftovers = removeLeftoversOfEndedCopies();
        if (leftovers > 0) {
            httpService->log(wxString::FromUTF8("Önceki çalışmalardan kalan " + std::to_string(leftovers) +
                                                " geçici dosya silindi."));
        }
        // Documents are signed through the Java helper, whose runtime no installer of ours can bring:
        // the card holder learns it at start, not from a failed signature.
        if (findProgram("java").empty()) httpService->log(wxString::FromUTF8(javaMissingText));
    } catch (...) {
        // With the window and tray icon gone the toolkit ends the program, as after the error box.
        if (quietWhenAnotherCopyServes && quietWhenAnotherCopyServes()) {
            abandonStartup();
        } else {
            ReportStartupError();
        }
    }
    return true;
}

int MainApp::OnExit() {
    finalTryDialogs->refuseAll(nullptr);
    if (httpService != nullptr) httpService->stop();
    // No request reaches the application object any more.
    if (siteConsent) siteConsent->connect(nullptr, nullptr, nullptr);
    // The requests have ended or been given up: a lock whose entries are gone would only stay behind.
    giveUpOwnLocksWithoutEntries();
    stopSignals.reset();
    wxApp::OnExit();
    return 0;
}

void MainApp::OnHideToTray(wxEvent&) {
    // A command still queued when the agent quits finds no window.
    if (frame == nullptr) return;
    // The close box stays live while a start-up error is shown, before the tray icon may exist.
    if (tray != nullptr) tray->ShowBalloon(wxString::FromUTF8(windowTitle), wxString::FromUTF8(balloonText));
    frame->Hide();
}

void MainApp::OnShowWindow(wxCommandEvent&) {
    if (frame != nullptr) frame->Show(true);
}

void MainApp::OnShowSites(wxCommandEvent&) {
    if (frame == nullptr || !siteConsent) return;
    if (sitesDialog == nullptr) sitesDialog = new SitesDialog(frame, siteConsent);
    sitesDialog->refresh();
    sitesDialog->Show();
    sitesDialog->Raise();
}

void MainApp::OnQuit(wxCommandEvent&) {
    Quit();
}

void MainApp::Quit() {
    // A stop signal may come after the tray's exit, or the other way round.
    if (frame == nullptr && tray == nullptr) return;
    // The card holder may be being asked on the last PIN try: the question is refused and its dialog
    // ended, and quitting goes on once the dialog is gone (it lives on the stack of a modal loop that
    // must unwind first) and its request has its answer.
    if (finalTryDialogs->refuseAll([this] { CallAfter([this] { Quit(); }); })) return;
    // Stopped before the window goes, so that no request still running posts a log line to a
    // window that no longer exists; OnExit's own stop is then a no-op.
    stopServiceBeforeTheWindowGoes();
    // The view goes with its parent window.
    sitesDialog = nullptr;
    if (frame != nullptr) frame->Destroy();
    frame = nullptr;
    if (tray != nullptr) tray->Destroy();
    tray = nullptr;
}

void MainApp::stopServiceBeforeTheWindowGoes() {
    if (httpService == nullptr) return;
    httpService->stop();
    // Nothing is posted any more, not even a line logged on this thread.
    httpService->setLogTarget(nullptr, LOG_MESSAGE_EVENT);
}

void MainApp::ReportStartupError() {
    wxMessageBox(wxString::FromUTF8(startupErrorMessage()), "Error occured", wxOK | wxCENTRE, frame);
    abandonStartup();
}

void MainApp::abandonStartup() {
    // Start-up can fail after the service has started (the stop signals, the leftovers): its requests
    // must not post to the window once it is gone, nor ask in a dialog over it.
    finalTryDialogs->refuseAll(nullptr);
    stopServiceBeforeTheWindowGoes();
    if (frame != nullptr) {
        frame->Destroy();
        frame = nullptr;
    }
    if (tray != nullptr) {
        tray->Destroy();
        tray = nullptr;
    }
}

}  // namespace DigitalSignature::Gui

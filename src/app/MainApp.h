#pragma once

#include "app/FinalTryPrompt.h"

#include <wx/app.h>
#include <wx/event.h>

#include <chrono>
#include <memory>
#include <string>

namespace DigitalSignature::Gui {

class FinalTryDialogs;
class MainFrame;
class MainTray;
class Service;
class StopSignals;

// The application object: builds the window and the tray icon, wires the user's commands and the
// activity-log events between them, and starts and stops the local HTTP service.
class MainApp : public wxApp {
public:
    MainApp();
    ~MainApp() override;
    MainApp(const MainApp&) = delete;
    MainApp& operator=(const MainApp&) = delete;

    // The entry creates the service right after the application object.
    void setHttpService(std::unique_ptr<Service> service);
    // How the service asks the card holder on the card's last PIN try: a dialog over the window, or
    // alone once the window is gone. Answers within `finalTryTimeout` as it is when this is called.
    FinalTryConfirmation finalTryConfirmation();
    // Where the card holder types the PIN when a page sends none: a dialog over the window (or alone once
    // the window is gone), one at a time. Each question waits `pinEntryTimeout` as it is when this is
    // called.
    PinEntry pinEntry();

    bool OnInit() override;
    int OnExit() override;

protected:
    // The toolkit owns the window and the tray icon once they exist.
    MainFrame* frame;
    MainTray* tray;
    std::unique_ptr<Service> httpService;
    std::unique_ptr<StopSignals> stopSignals;
    // Shared with the service's request threads, which reach the toolkit only through it.
    std::shared_ptr<FinalTryDialogs> finalTryDialogs;
    // How long the card holder has to answer on the card's last PIN try; tests shorten it.
    std::chrono::milliseconds finalTryTimeout;
    // How long the PIN dialog waits for the card holder; tests shorten it.
    std::chrono::milliseconds pinEntryTimeout;

private:
    // Bound to the window's close request and to the "Kapat" button; reads neither event.
    void OnHideToTray(wxEvent& event);
    void OnShowWindow(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    // The one way the agent ends: the tray's exit and the stop signals (logout, `kill`) both come here.
    void Quit();
    // Stops the service and takes the window from it as its log target.
    void stopServiceBeforeTheWindowGoes();
    // Called only from inside the catch clause of OnInit.
    void ReportStartupError();
};

// The text of the start-up error box for the exception being handled: POCO's bare message(),
// otherwise what(), otherwise "Unknown error occured". Call only from inside a catch clause.
std::string startupErrorMessage();

}  // namespace DigitalSignature::Gui

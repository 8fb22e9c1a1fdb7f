#pragma once

#include "app/FinalTryPrompt.h"

#include <wx/app.h>
#include <wx/event.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace DigitalSignature::Gui {

class FinalTryDialogs;
class MainFrame;
class MainTray;
class PromptCooldown;
class Service;
class SiteConsent;
class SitesDialog;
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
    // Which sites may use the card: the application asks the card holder in its consent window and
    // shows the decisions in the "Siteler" view; `cooldown` keeps a page that the holder just sent away
    // from opening a PIN or consent window again at once. Called by the entry, before OnInit.
    void setSiteConsent(std::shared_ptr<SiteConsent> consent, std::shared_ptr<PromptCooldown> cooldown);

    // A copy started through the URL scheme: when start-up fails while `anotherCopyServes` says yes, it
    // ends without the error box (the page got what it asked for). Other copies keep the box.
    void endQuietlyWhen(std::function<bool()> anotherCopyServes);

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
    // How long a site's consent window waits for the card holder; tests shorten it.
    std::chrono::milliseconds consentTimeout;
    std::shared_ptr<SiteConsent> siteConsent;
    // Made when first opened, then kept (hidden) with the window.
    SitesDialog* sitesDialog = nullptr;

private:
    // Bound to the window's close request and to the "Kapat" button; reads neither event.
    void OnHideToTray(wxEvent& event);
    void OnShowWindow(wxCommandEvent& event);
    void OnShowSites(wxCommandEvent& event);
    void OnQuit(wxCommandEvent& event);
    // The one way the agent ends: the tray's exit and the stop signals (logout, `kill`) both come here.
    void Quit();
    // Stops the service and takes the window from it as its log target.
    void stopServiceBeforeTheWindowGoes();
    std::function<bool()> quietWhenAnotherCopyServes;

    // Called only from inside the catch clause of OnInit.
    void ReportStartupError();
    // Takes down what start-up built: the service, the window and the tray icon.
    void abandonStartup();
};

// The text of the start-up error box for the exception being handled: POCO's bare message(),
// otherwise what(), otherwise "Unknown error occured". Call only from inside a catch clause.
std::string startupErrorMessage();

}  // namespace DigitalSignature::Gui

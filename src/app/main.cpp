#include "app/MainApp.h"
#include "common/PromptCooldown.h"
#include "common/SiteConsent.h"
#include "platform/SettingsFolders.h"
#include "service/AgentVersion.h"
#include "service/Service.h"

#include <wx/app.h>
#include <wx/log.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// The agent's one fixed port on 127.0.0.1.
constexpr int servicePort = 14100;

// The one argument the agent knows: the fixed command of the varno-imza: URL scheme (the desktop entry,
// the installer's registry key) passes it, and never the URL, so no page's text reaches the program.
constexpr const char* startedByLinkArgument = "--started-by-link";
// How long a copy started by a link waits for a running agent's answer.
constexpr std::chrono::milliseconds runningAgentLimit(2000);

bool startedByLink = false;

// A page opens the scheme whenever it finds no agent; a copy it starts while one already serves (a
// race, or an agent the page could not reach for another reason) has nothing to report.
bool anotherAgentServes() {
    return DigitalSignature::Gui::agentAnswersOn(servicePort, runningAgentLimit);
}

wxAppConsole* createApplication() {
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "varno-imza");
    using namespace DigitalSignature::Gui;
    auto* app = new MainApp();
    // All that the service works with, given at once.
    ServiceDependencies dependencies;
    dependencies.finalTryConfirmation = app->finalTryConfirmation();
    dependencies.pinEntry = app->pinEntry();
    // The holder decides which sites may use the card; the decisions kept for good are settings.
    auto cooldown = std::make_shared<PromptCooldown>();
    dependencies.consent =
        std::make_shared<SiteConsent>(std::make_shared<SettingsStore>(settingsFiles()), cooldown);
    app->setSiteConsent(dependencies.consent, cooldown);
    app->setHttpService(std::make_unique<Service>(servicePort, std::move(dependencies)));
    if (startedByLink) app->endQuietlyWhen(anotherAgentServes);
    return app;
}

}  // namespace

wxAppInitializer wxTheAppInitializer(createApplication);

int main(int argc, char** argv) {
#ifdef __linux__
    // PINs pass through this process: no core dump of it, and no other process of the user reads its
    // memory.
    ::prctl(PR_SET_DUMPABLE, 0);
#endif
    // The toolkit's release configuration: no assertion dialogs, no debug or trace messages.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // Only the marker's presence counts: whatever follows it (a launcher may append the URL) is never
    // read, and no argument reaches the toolkit.
    startedByLink = argc > 1 && std::strcmp(argv[1], startedByLinkArgument) == 0;
    if (startedByLink && anotherAgentServes()) return 0;
    int toolkitArgc = 1;
    return wxEntry(toolkitArgc, argv);
}

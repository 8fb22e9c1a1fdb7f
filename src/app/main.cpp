#include "app/MainApp.h"
#include "service/Service.h"

#include <wx/app.h>
#include <wx/log.h>

#include <memory>
#include <utility>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// The agent's one fixed port on 127.0.0.1.
constexpr int servicePort = 14100;

wxAppConsole* createApplication() {
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "varno-imza");
    using namespace DigitalSignature::Gui;
    auto* app = new MainApp();
    // All that the service works with, given at once.
    ServiceDependencies dependencies;
    dependencies.finalTryConfirmation = app->finalTryConfirmation();
    dependencies.pinEntry = app->pinEntry();
    app->setHttpService(std::make_unique<Service>(servicePort, std::move(dependencies)));
    return app;
}

}  // namespace

wxAppInitializer wxTheAppInitializer(createApplication);

int main(int, char** argv) {
#ifdef __linux__
    // PINs pass through this process: no core dump of it, and no other process of the user reads its
    // memory.
    ::prctl(PR_SET_DUMPABLE, 0);
#endif
    // The toolkit's release configuration: no assertion dialogs, no debug or trace messages.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // The agent reads no command line, so none reaches the toolkit either.
    int argc = 1;
    return wxEntry(argc, argv);
}

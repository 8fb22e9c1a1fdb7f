#include "app/MainApp.h"
#include "service/Service.h"

#include <wx/app.h>
#include <wx/log.h>

#include <memory>

namespace {

// The agent's one fixed port on 127.0.0.1.
constexpr int servicePort = 14100;

wxAppConsole* createApplication() {
    wxAppConsole::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "varno-imza");
    auto* app = new DigitalSignature::Gui::MainApp();
    app->setHttpService(std::make_unique<DigitalSignature::Gui::Service>(servicePort));
    return app;
}

}  // namespace

wxAppInitializer wxTheAppInitializer(createApplication);

int main(int, char** argv) {
    // The toolkit's release configuration: no assertion dialogs, no debug or trace messages.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // The agent reads no command line, so none reaches the toolkit either.
    int argc = 1;
    return wxEntry(argc, argv);
}

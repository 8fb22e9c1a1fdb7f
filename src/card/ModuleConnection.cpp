#include "card/ModuleConnection.h"

#include "card/HostProtocol.h"
#include "card/HostedModule.h"

namespace DigitalSignature::Gui {

#ifdef _WIN32
const char* const cardHostProgram = "varno-imza-card-host.exe";
#else
const char* const cardHostProgram = "varno-imza-card-host";
#endif

namespace {

class InProcessModule : public ModuleConnection {
public:
    std::string exchange(const std::string& request, std::chrono::milliseconds) override {
        return answerRequest(*module, request);
    }

private:
    std::unique_ptr<CardOperations> module = makeHostedModule();
};

}  // namespace

std::unique_ptr<ModuleConnection> connectInProcess() {
    return std::make_unique<InProcessModule>();
}

}  // namespace DigitalSignature::Gui

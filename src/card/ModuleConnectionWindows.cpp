#include "card/ModuleConnection.h"

namespace DigitalSignature::Gui {

// The Windows build keeps the module in the agent's process for now; the protocol already lets a host
// of either word size take its place.
std::unique_ptr<ModuleConnection> connectCardHost(ChildProcesses*) {
    return connectInProcess();
}

}  // namespace DigitalSignature::Gui

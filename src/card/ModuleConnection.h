#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace DigitalSignature::Gui {

class ChildProcesses;

// The agent's road to one vendor module: requests and answers of the card host protocol
// (HostProtocol.h).
class ModuleConnection {
public:
    virtual ~ModuleConnection() = default;

    // The answer to `request`. Raises SMART_CARD_NOT_RESPONDING when no answer came within `limit` or the
    // module's process went away (the connection is of no use afterwards), and SERVICE_STOPPING when
    // the agent gave the process up because it is stopping.
    virtual std::string exchange(const std::string& request, std::chrono::milliseconds limit) = 0;
};

// The module in a card host process of its own (`varno-imza-card-host` beside the agent's executable),
// started as one of `children`. Where there is no host program for the platform, in this process.
std::unique_ptr<ModuleConnection> connectCardHost(ChildProcesses* children);

// The module loaded into this process and called directly: no deadline can be kept and a crash of the
// module is the agent's. For comparison in benchmarks, and where no host exists.
std::unique_ptr<ModuleConnection> connectInProcess();

// The host program's file name beside the agent.
extern const char* const cardHostProgram;

}  // namespace DigitalSignature::Gui

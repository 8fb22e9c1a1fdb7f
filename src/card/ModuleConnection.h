#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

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

// The host's word size: the agent's own, or 32-bit for a vendor module that exists only as a 32-bit
// DLL (64-bit Windows). The protocol is the same for both.
enum class HostWordSize { own, bits32 };

// The module in a card host process of its own (`varno-imza-card-host` beside the agent's executable,
// or the 32-bit one), started as one of `children`.
std::unique_ptr<ModuleConnection> connectCardHost(ChildProcesses* children,
                                                  HostWordSize wordSize = HostWordSize::own);

// Test hook: a stand-in host, the program at `path` (no search) started with `arguments`.
std::unique_ptr<ModuleConnection> connectHostProgram(ChildProcesses* children, const std::string& path,
                                                     const std::vector<std::string>& arguments);

// Whether the 32-bit host was installed beside the agent (only ever on Windows).
bool cardHost32Present();

// The module loaded into this process and called directly: no deadline can be kept and a crash of the
// module is the agent's. For comparison in benchmarks, and where no host exists.
std::unique_ptr<ModuleConnection> connectInProcess();

// The host programs' file names beside the agent (the 32-bit one empty where there is none).
extern const char* const cardHostProgram;
extern const char* const cardHost32Program;

}  // namespace DigitalSignature::Gui

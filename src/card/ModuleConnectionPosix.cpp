#include "card/ModuleConnection.h"

#include "card/HostProtocol.h"
#include "platform/OwnPath.h"
#include "platform/Process.h"

#include <Poco/Exception.h>

#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

class HostProcess : public ModuleConnection {
public:
    explicit HostProcess(ChildProcesses* children)
        : children(children), child(ownExecutableFolder() + "/" + cardHostProgram, {}, children) {}

    std::string exchange(const std::string& request, std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        WireWriter frame;
        frame.u32(static_cast<std::uint32_t>(request.size()));
        // One write for the usual small request, so the host wakes once; a large one is not copied.
        if (request.size() <= smallMessage) {
            // A login's copy holds the PIN.
            std::string message = frame.message() + request;
            const PipedChild::Transfer sent = child.write(message, deadline);
            wipe(message);
            expect(sent);
        } else {
            expect(child.write(frame.message(), deadline));
            expect(child.write(request, deadline));
        }

        char length[4];
        expect(child.read(length, sizeof length, deadline));
        WireReader header(std::string(length, sizeof length));
        const std::uint32_t size = header.u32();
        // Whatever a broken host says, it is not let to make the agent allocate without bound.
        if (size > maximumHostMessage) giveUp();
        std::string answer(size, '\0');
        expect(child.read(answer.data(), answer.size(), deadline));
        return answer;
    }

private:
    void expect(PipedChild::Transfer transfer) {
        if (transfer != PipedChild::Transfer::done) giveUp();
    }

    [[noreturn]] void giveUp() {
        child.kill();
        if (children != nullptr && children->abandoned()) throw Poco::Exception("SERVICE_STOPPING");
        throw std::runtime_error(notRespondingCode);
    }

    ChildProcesses* children;
    PipedChild child;
};

}  // namespace

std::unique_ptr<ModuleConnection> connectCardHost(ChildProcesses* children) {
    return std::make_unique<HostProcess>(children);
}

}  // namespace DigitalSignature::Gui

/*
 * Carries card host requests to a module, either by answering them in this process or by passing
 * them through pipes to a child process. Both ways take and return the same message bytes, so the
 * caller need not know which one it has. The child's way adds the 32-bit length in front and keeps
 * each exchange within its limit; a failed transfer ends the child for good.
 */
#include "card/ModuleConnection.h"

#include "card/HostProtocol.h"
#include "card/HostedModule.h"
#include "common/Wipe.h"
#include "platform/OwnPath.h"
#include "platform/Process.h"

#include <Poco/Exception.h>
#include <Poco/File.h>

#include <algorithm>
#include <stdexcept>

namespace DigitalSignature::Gui {

#ifdef _WIN32
const char* const cardHostProgram = "varno-imza-card-host.exe";
const char* const cardHost32Program = "varno-imza-card-host32.exe";
#else
const char* const cardHostProgram = "varno-imza-card-host";
const char* const cardHost32Program = "";
#endif

namespace {

class InProcessModule : public ModuleConnection {
public:
    // The limit is ignored, as a direct call cannot be interrupted.
    std::string exchange(const std::string& request, std::chrono::milliseconds) override {
        return answerRequest(*module, request);
    }

private:
    // Kept between requests, so a loaded module and its open sessions outlast a single exchange.
    std::unique_ptr<CardOperations> module = makeHostedModule();
};

// The first part of a long answer: the answer grows with what arrives, so a length that a broken host
// made up costs no more memory than the bytes it really sent.
constexpr std::size_t firstAnswerPart = 64 * 1024;

class HostProcess : public ModuleConnection {
public:
    HostProcess(ChildProcesses* children, const std::string& path, const std::vector<std::string>& arguments)
        : children(children), child(path, arguments, children) {}

    std::string exchange(const std::string& request, std::chrono::milliseconds limit) override {
        // One deadline for the whole exchange: time spent writing is no longer there for reading.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        WireWriter frame;
        frame.u32(static_cast<std::uint32_t>(request.size()));
        // One write for the usual small request, so the host wakes once; a large one is not copied.
        if (request.size() <= smallMessage) {
            // A login's copy holds the PIN.
            std::string message = frame.message() + request;
            const PipedChild::Transfer sent = child.write(message, deadline);
            // Wiped before the result is looked at, because `expect` may throw.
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
        if (size > maximumHostMessage) giveUp();
        std::string answer;
        // An answer of 200 KB arrives in parts of 64, 64 and 72 KB: each part is at most as large
        // as what is already there, or 64 KB. A size of 0 skips the loop and gives an empty
        // answer.
        while (answer.size() < size) {
            const std::size_t received = answer.size();
            const std::size_t part =
                std::min<std::size_t>(size - received, std::max(received, firstAnswerPart));
            answer.resize(received + part);
            expect(child.read(answer.data() + received, part, deadline));
        }
        return answer;
    }

private:
    void expect(PipedChild::Transfer transfer) {
        if (transfer != PipedChild::Transfer::done) giveUp();
    }

    [[noreturn]] void giveUp() {
        // The child must not be used again: a late answer would be taken for the answer to the
        // next request.
        child.kill();
        // Asked first, since a stopping service also makes transfers fail and would otherwise look
        // like a dead card.
        if (children != nullptr && children->abandoned()) throw Poco::Exception("SERVICE_STOPPING");
        throw std::runtime_error(notRespondingCode);
    }

    // Not owned, and may be null.
    ChildProcesses* children;
    PipedChild child;
};

}  // namespace

std::unique_ptr<ModuleConnection> connectCardHost(ChildProcesses* children, HostWordSize wordSize) {
    const char* program = wordSize == HostWordSize::bits32 ? cardHost32Program : cardHostProgram;
    return std::make_unique<HostProcess>(children, ownExecutableFolder() + "/" + program,
                                         std::vector<std::string>());
}

std::unique_ptr<ModuleConnection> connectHostProgram(ChildProcesses* children, const std::string& path,
                                                     const std::vector<std::string>& arguments) {
    return std::make_unique<HostProcess>(children, path, arguments);
}

bool cardHost32Present() {
    if (*cardHost32Program == '\0') return false;
    const Poco::File host(ownExecutableFolder() + "/" + cardHost32Program);
    // A folder of that name does not count.
    return host.exists() && host.isFile();
}

std::unique_ptr<ModuleConnection> connectInProcess() {
    return std::make_unique<InProcessModule>();
}

}  // namespace DigitalSignature::Gui

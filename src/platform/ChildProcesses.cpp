#include "platform/Process.h"

#include <Poco/Exception.h>

// The bookkeeping of ChildProcesses is the same on every platform; only abandon(), which kills,
// lives with each platform's process start.
namespace DigitalSignature::Gui {

bool ChildProcesses::abandoned() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

long ChildProcesses::add(const std::function<long()>& start) {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) throw Poco::Exception("SERVICE_STOPPING");
    const long pid = start();
    if (pid > 0) running.insert(pid);
    return pid;
}

void ChildProcesses::forget(long pid) {
    std::lock_guard<std::mutex> lock(mutex);
    running.erase(pid);
}

}  // namespace DigitalSignature::Gui

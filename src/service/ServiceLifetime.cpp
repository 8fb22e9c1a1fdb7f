/*
 * Lets worker threads outlive a stopping Service: log lines pass or drop under one mutex, and a
 * locked handler count wakes whoever waits for zero.
 */
#include "service/ServiceLifetime.h"

#include "service/Service.h"

#include <utility>

namespace DigitalSignature::Gui {

void LogSink::post(const wxString& line) {
    // Held while posting, so detach() cannot return while a line is on its way.
    std::lock_guard<std::mutex> lock(mutex);
    // Service::log only queues an event, so the lock is held briefly.
    if (service != nullptr) service->log(line);
}

void LogSink::detach() {
    std::lock_guard<std::mutex> lock(mutex);
    service = nullptr;
}

RunningRequests::Scope::Scope(std::shared_ptr<RunningRequests> owner) : owner(std::move(owner)) {
    // The parameter hides the member and is already moved from, hence this->owner.
    if (!this->owner) return;
    std::lock_guard<std::mutex> lock(this->owner->mutex);
    ++this->owner->running;
}

RunningRequests::Scope::~Scope() {
    if (!owner) return;
    std::lock_guard<std::mutex> lock(owner->mutex);
    if (--owner->running == 0) owner->idle.notify_all();
}

int RunningRequests::count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

bool RunningRequests::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    // Checked before sleeping, so a zero count returns true at once.
    return idle.wait_for(lock, limit, [this] { return running == 0; });
}

}  // namespace DigitalSignature::Gui

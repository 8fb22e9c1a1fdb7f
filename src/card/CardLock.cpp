#include "card/CardLock.h"

#include "app/errors/RestException.h"

#include <algorithm>

namespace DigitalSignature::Gui {

CardLock::CardLock(Limits limits) : limits(limits) {}

void CardLock::take(std::thread::id self) {
    owner = self;
    depth = 1;
    heldSince = std::chrono::steady_clock::now();
}

void CardLock::lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(mutex);
    if (owner == self) {
        ++depth;
        return;
    }
    if (owner == std::thread::id()) {
        take(self);
        return;
    }
    // Behind a holder past `quick`, a waiter beyond the first `waiting` would only take a worker.
    const auto bound = waiters < limits.waiting ? limits.stall : std::min(limits.quick, limits.stall);
    ++waiters;
    const auto giveUpAt = std::chrono::steady_clock::now() + limits.wait;
    while (owner != std::thread::id()) {
        // Measured from the current holder's start: a queue that moves keeps its waiters, and a holder
        // already past the bound has the newcomer refused at once.
        const auto deadline = std::min(giveUpAt, heldSince + bound);
        if (std::chrono::steady_clock::now() >= deadline) {
            --waiters;
            throw RestException(503, "SMART_CARD_BUSY");
        }
        freed.wait_until(guard, deadline);
    }
    --waiters;
    take(self);
}

bool CardLock::tryLock() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(mutex);
    if (owner == self) {
        ++depth;
        return true;
    }
    if (owner != std::thread::id()) return false;
    take(self);
    return true;
}

void CardLock::unlock() {
    std::lock_guard<std::mutex> guard(mutex);
    if (owner != std::this_thread::get_id()) return;
    if (--depth > 0) return;
    owner = std::thread::id();
    freed.notify_all();
}

bool CardLock::heldByThisThread() const {
    std::lock_guard<std::mutex> guard(mutex);
    return owner == std::this_thread::get_id();
}

int CardLock::waitingCount() const {
    std::lock_guard<std::mutex> guard(mutex);
    return waiters;
}

}  // namespace DigitalSignature::Gui

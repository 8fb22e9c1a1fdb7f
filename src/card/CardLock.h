#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace DigitalSignature::Gui {

// Serialises the work of all requests on the cards. Unlike a plain mutex, waiting is bounded, so the
// HTTP workers are never all held by requests waiting for a card:
// - at most `waiting` requests wait; one more is refused at once;
// - a waiter gives up once the request holding the card has held it for `stall` (the card, or a person
//   at a PIN pad, is not getting on), and in any case after `wait`.
// Refusals are RestException(503, SMART_CARD_BUSY). The thread that holds the lock may take it again.
class CardLock {
public:
    struct Limits {
        std::chrono::milliseconds stall;
        std::chrono::milliseconds wait;
        int waiting;
    };

    // A listing takes about 30 ms and a signature about 50 ms on a real card, and a document's helper
    // run a second or two: a holder still there after 3 s is stuck (or a person types on a PIN pad),
    // and the page is better told "busy" than left spinning. Four waiters cover a page that lists and
    // signs a few documents at once; 30 s caps a wait behind a stream of holders.
    static constexpr Limits agentLimits{std::chrono::milliseconds(3000), std::chrono::milliseconds(30000), 4};

    explicit CardLock(Limits limits = agentLimits);
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;

    // Throws RestException(503, SMART_CARD_BUSY) when the card cannot be had within the limits.
    void lock();
    // Takes the lock only when it is free (or already this thread's) at once.
    bool tryLock();
    // Releases one level; a thread that does not hold the lock releases nothing.
    void unlock();
    bool heldByThisThread() const;

private:
    void take(std::thread::id self);

    const Limits limits;
    mutable std::mutex mutex;
    std::condition_variable freed;
    std::thread::id owner;
    int depth = 0;
    int waiters = 0;
    std::chrono::steady_clock::time_point heldSince;
};

}  // namespace DigitalSignature::Gui

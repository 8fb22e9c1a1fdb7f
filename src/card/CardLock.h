#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace DigitalSignature::Gui {

// Serialises the work of all requests on the cards. Unlike a plain mutex, waiting is bounded, so a
// card that stops answering never holds the HTTP workers that requests needing no card are served by:
// - behind a holder that has held the card for `stall` (the card, or a person at a PIN pad, is not
//   getting on) nobody waits: newcomers are refused at once and waiters give up;
// - behind a holder younger than `quick` anyone may wait, since the queue moves in milliseconds;
// - behind a holder in between, only the first `waiting` waiters keep their place and newcomers
//   beyond them are refused, so that workers stay free for the requests that need no card;
// - in any case nobody waits longer than `wait`.
// Refusals are RestException(503, SMART_CARD_BUSY). The thread that holds the lock may take it again.
class CardLock {
public:
    struct Limits {
        std::chrono::milliseconds stall;
        std::chrono::milliseconds quick;
        std::chrono::milliseconds wait;
        int waiting;
    };

    // A listing holds the card for about 30 ms and a signature for about 50 ms on a real card, a
    // document's helper run for a second or two: a burst of listings from a page with several parts,
    // or a few tabs, moves through the queue well within `quick`. A holder still there after 3 s is
    // stuck (or a person types on a PIN pad), and the page is better told "busy" than left spinning.
    // The HTTP server has 16 workers: with the holder and 11 waiters behind a slow card, 4 stay for
    // preflights, validation and whatever else needs no card. 30 s caps a wait behind a stream of
    // holders.
    static constexpr Limits agentLimits{std::chrono::milliseconds(3000), std::chrono::milliseconds(1000),
                                        std::chrono::milliseconds(30000), 11};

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
    // How many requests wait for the card now.
    int waitingCount() const;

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

// The card lock's waiting rules with short bounds: who waits behind a quick, a slow and a stalled
// holder, when waiters give up, and a burst of short holders that all get the card.

#include "Failures.h"
#include "Waiting.h"

#include "card/CardLock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace DigitalSignature::Gui;
using namespace std::chrono;
using Testing::errorOf;

namespace {

// Wide enough apart that a loaded machine (or the sanitizers) does not blur them.
constexpr CardLock::Limits limits{milliseconds(1600), milliseconds(600), milliseconds(10000), 2};

// Takes the card, holds it for `hold` and lets it go; the error, or "" when it had the card.
std::string takeAndRelease(CardLock& lock, milliseconds hold = milliseconds(0)) {
    return errorOf([&] {
        lock.lock();
        std::this_thread::sleep_for(hold);
        lock.unlock();
    });
}

// The test's thread holds the card throughout; a newcomer arrives when the holder has held it for
// `age`, with `queued` requests already waiting. Refused newcomers are refused at once; the others
// wait and get the card once it is let go.
TEST(CardLock, NewcomerIsTurnedAwayOnlyBehindAStalledHolderOrBeyondTheQueueBehindASlowOne) {
    const struct {
        const char* name;
        milliseconds age;
        int queued;
        bool refused;
    } cases[] = {
        {"quick holder, nobody waiting", milliseconds(0), 0, false},
        {"quick holder, queue full: a moving queue takes everyone", milliseconds(0), 2, false},
        {"slow holder, room in the queue", milliseconds(900), 1, false},
        {"slow holder, queue full", milliseconds(900), 2, true},
        {"stalled holder, nobody waiting", milliseconds(1700), 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CardLock lock(limits);
        lock.lock();
        const auto heldSince = steady_clock::now();
        std::vector<std::future<std::string>> queue;
        for (int i = 0; i < c.queued; ++i)
            queue.push_back(std::async(std::launch::async, [&] { return takeAndRelease(lock); }));
        ASSERT_TRUE(Testing::waitUntil([&] { return lock.waitingCount() == c.queued; }));
        std::this_thread::sleep_until(heldSince + c.age);

        const auto arrived = steady_clock::now();
        auto newcomer = std::async(std::launch::async, [&] { return takeAndRelease(lock); });
        if (c.refused) {
            EXPECT_EQ(newcomer.get(), "SMART_CARD_BUSY");
            EXPECT_LT(steady_clock::now() - arrived, milliseconds(250)) << "not refused at once";
        } else {
            EXPECT_EQ(newcomer.wait_for(milliseconds(150)), std::future_status::timeout) << "not let wait";
        }
        lock.unlock();
        if (!c.refused) {
            EXPECT_EQ(newcomer.get(), "");
        }
        for (auto& waiter : queue) EXPECT_EQ(waiter.get(), "");
    }
}

// Behind a holder that never lets go, the first `waiting` waiters give up at the stall bound, those
// beyond them once the holder has held the card for the quick bound: no worker waits for a stuck card.
TEST(CardLock, WaitersGiveUpBehindAHolderThatDoesNotLetGo) {
    CardLock lock(limits);
    lock.lock();
    const auto heldSince = steady_clock::now();
    struct Outcome {
        std::string error;
        milliseconds after;
    };
    std::vector<std::future<Outcome>> waiters;
    for (int i = 0; i < limits.waiting + 2; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] {
            const std::string error = takeAndRelease(lock);
            return Outcome{error, duration_cast<milliseconds>(steady_clock::now() - heldSince)};
        }));
        ASSERT_TRUE(Testing::waitUntil([&] { return lock.waitingCount() == i + 1; }));
    }
    for (int i = 0; i < static_cast<int>(waiters.size()); ++i) {
        const Outcome outcome = waiters[i].get();
        const milliseconds bound = i < limits.waiting ? limits.stall : limits.quick;
        EXPECT_EQ(outcome.error, "SMART_CARD_BUSY") << "waiter " << i;
        EXPECT_GE(outcome.after, bound - milliseconds(50)) << "waiter " << i << " gave up early";
        EXPECT_LT(outcome.after, bound + milliseconds(600)) << "waiter " << i << " waited on";
    }
    lock.unlock();
    EXPECT_EQ(takeAndRelease(lock), "") << "the card is free again";
}

// Many more requests than the queue's places, each holding the card briefly, all get it in turn.
TEST(CardLock, BurstOfShortHoldersAllGetTheCard) {
    CardLock lock(limits);
    std::vector<std::future<std::string>> burst;
    for (int i = 0; i < 24; ++i)
        burst.push_back(
            std::async(std::launch::async, [&] { return takeAndRelease(lock, milliseconds(5)); }));
    for (auto& request : burst) EXPECT_EQ(request.get(), "");
}

}  // namespace

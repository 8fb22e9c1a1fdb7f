// The worker's side of the last-PIN-try question, without a display: the GUI thread is a queue the
// test runs (or drops) itself, and `ask` records whether it was called and with what time.

#include "app/FinalTryPrompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace DigitalSignature::Gui {
namespace {

using namespace std::chrono_literals;

struct GuiQueue {
    std::mutex mutex;
    std::optional<std::function<void()>> task;
    bool accepts = true;

    FinalTryPrompt::RunOnGuiThread runner() {
        return [this](std::function<void()> queued) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!accepts) return false;
            task = std::move(queued);
            return true;
        };
    }
    // Waits until the worker has queued its question, then takes it off the queue.
    std::function<void()> take() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (task) {
                    auto taken = std::move(*task);
                    task.reset();
                    return taken;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
    }
};

struct Case {
    const char* name;
    // What the GUI thread does with the queued question, given the worker's pending answer.
    std::function<void(GuiQueue&, std::future<FinalTryAnswer>&)> gui;
    FinalTryAnswer asked;  // what `ask` answers when called
    bool accepts;
    bool askCalled;
    FinalTryAnswer expected;
};

TEST(FinalTryPrompt, OnlyAnAnswerGivenWhileTheRequestWaitsCounts) {
    const auto timeout = 3000ms;
    const auto grace = 200ms;
    const Case cases[] = {
        {"answered at once", [](GuiQueue& q, auto&) { q.take()(); }, FinalTryAnswer::confirmed, true, true,
         FinalTryAnswer::confirmed},
        {"refused", [](GuiQueue& q, auto&) { q.take()(); }, FinalTryAnswer::refused, true, true,
         FinalTryAnswer::refused},
        // The toolkit discards its queue as the application ends: no broken promise, no waiting out
        // the time, just no consent.
        {"dropped unrun", [](GuiQueue& q, auto&) { q.take() = nullptr; }, FinalTryAnswer::confirmed, true,
         false, FinalTryAnswer::unanswered},
        {"the application is ending", [](GuiQueue&, auto&) {}, FinalTryAnswer::confirmed, false, false,
         FinalTryAnswer::refused},
        // The GUI thread got to the question only after the request gave up: it is never shown.
        {"reached after the request gave up",
         [](GuiQueue& q, std::future<FinalTryAnswer>& pending) {
             auto task = q.take();
             pending.wait();
             task();
         },
         FinalTryAnswer::confirmed, true, false, FinalTryAnswer::unanswered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiQueue queue;
        queue.accepts = c.accepts;
        bool askCalled = false;
        const FinalTryPrompt prompt(
            queue.runner(),
            [&](const std::string& origin, std::chrono::milliseconds) {
                askCalled = true;
                EXPECT_EQ(origin, "https://shop.example");
                return c.asked;
            },
            timeout, grace);
        std::future<FinalTryAnswer> pending =
            std::async(std::launch::async, [&] { return prompt("https://shop.example"); });
        c.gui(queue, pending);
        EXPECT_EQ(pending.get(), c.expected);
        EXPECT_EQ(askCalled, c.askCalled);
    }
}

TEST(FinalTryPrompt, AQuestionReachedLateIsShownOnlyForTheTimeTheRequestStillWaits) {
    GuiQueue queue;
    std::chrono::milliseconds shownFor{0};
    const FinalTryPrompt prompt(
        queue.runner(),
        [&](const std::string&, std::chrono::milliseconds limit) {
            shownFor = limit;
            return FinalTryAnswer::confirmed;
        },
        4000ms, 500ms);
    auto pending = std::async(std::launch::async, [&] { return prompt("https://shop.example"); });
    auto task = queue.take();
    std::this_thread::sleep_for(1500ms);
    task();
    EXPECT_EQ(pending.get(), FinalTryAnswer::confirmed);
    EXPECT_GE(shownFor, FinalTryPrompt::shortestQuestion);
    EXPECT_LE(shownFor, 4000ms + 500ms - 1500ms - FinalTryPrompt::shortestQuestion);
}

TEST(FinalTryPrompt, AQuestionThatCouldNotBeShownIsNoConsent) {
    GuiQueue queue;
    const FinalTryPrompt prompt(
        queue.runner(),
        [](const std::string&, std::chrono::milliseconds) -> FinalTryAnswer {
            throw std::runtime_error("no display");
        },
        3000ms, 200ms);
    auto pending = std::async(std::launch::async, [&] { return prompt(""); });
    queue.take()();
    EXPECT_EQ(pending.get(), FinalTryAnswer::unanswered);
}

}  // namespace
}  // namespace DigitalSignature::Gui

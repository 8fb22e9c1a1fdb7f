#pragma once

#include <chrono>
#include <thread>

namespace DigitalSignature::Gui::Testing {

// Polls `done` until it holds or `limit` has passed; a fault then fails the test instead of hanging it.
template <typename Condition>
bool waitUntil(Condition&& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
               std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace DigitalSignature::Gui::Testing

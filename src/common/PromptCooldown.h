#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace DigitalSignature::Gui {

// A page whose window the card holder just closed (cancelled, or let run out) may not open another one
// at once: else it could reopen it the moment it goes, and the holder would never be rid of it.
class PromptCooldown {
public:
    static constexpr std::chrono::milliseconds defaultLength{5000};
    explicit PromptCooldown(std::chrono::milliseconds length = defaultLength) : length(length) {}

    // Throws PROMPT_COOLDOWN while `origin`'s pause lasts.
    void check(const std::string& origin);
    void start(const std::string& origin);

private:
    using Clock = std::chrono::steady_clock;
    std::chrono::milliseconds length;
    std::mutex mutex;
    std::map<std::string, Clock::time_point> until;
};

constexpr const char* promptCooldownCode = "PROMPT_COOLDOWN";

}  // namespace DigitalSignature::Gui

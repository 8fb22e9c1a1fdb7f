/*
 * Keeps for each origin the steady-clock time its pause ends: start sets it, and check first drops
 * the ended pauses of all origins, then throws if the caller's is still there.
 */
#include "common/PromptCooldown.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

void PromptCooldown::check(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mutex);
    const Clock::time_point now = Clock::now();
    for (auto entry = until.begin(); entry != until.end();) {
        entry = entry->second <= now ? until.erase(entry) : std::next(entry);
    }
    if (until.count(origin) != 0) throw std::runtime_error(promptCooldownCode);
}

void PromptCooldown::start(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mutex);
    until[origin] = Clock::now() + length;
}

}  // namespace DigitalSignature::Gui

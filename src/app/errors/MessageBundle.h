#pragma once

#include <map>
#include <string>

namespace DigitalSignature::Gui {

// Turkish user-facing text for every error code the agent reports.
class MessageBundle {
public:
    MessageBundle();
    virtual ~MessageBundle() = default;

    // Exact, case-sensitive lookup; a code without an entry yields the empty text.
    std::string getMessage(const std::string& code) const;

private:
    std::map<std::string, std::string> messages;
};

}  // namespace DigitalSignature::Gui

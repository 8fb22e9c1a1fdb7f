#include "app/errors/MessageBundle.h"

#include "app/errors/ErrorCodes.h"

namespace DigitalSignature::Gui {

MessageBundle::MessageBundle() {
    // A code answered without a text has no entry: its lookup yields the empty text all the same.
    for (const ErrorCode& row : errorCodes()) {
        if (*row.text != '\0') messages.emplace(row.code, row.text);
    }
}

std::string MessageBundle::getMessage(const std::string& code) const {
    auto it = messages.find(code);
    return it == messages.end() ? std::string() : it->second;
}

}  // namespace DigitalSignature::Gui

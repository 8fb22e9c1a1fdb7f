#pragma once

#include <functional>
#include <string>

namespace DigitalSignature::Gui {

// The card holder's answer to the question asked on the card's last PIN try.
enum class FinalTryAnswer { confirmed, refused, unanswered };

// Asks the card holder whether the PIN that a page (named by its Origin) sent may be tried although a
// wrong PIN now locks the card. It answers within its own time limit. The desktop side provides it;
// the card layer only calls it.
using FinalTryConfirmation = std::function<FinalTryAnswer(const std::string& origin)>;

}  // namespace DigitalSignature::Gui

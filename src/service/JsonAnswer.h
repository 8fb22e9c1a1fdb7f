#pragma once

#include <string>

namespace DigitalSignature::Gui {

// {"name": value} exactly as toJson (POCO's stringifier, indentation 4) writes it, built straight
// into one string of the right size: a signed document in an answer is never copied through a JSON
// object and a string stream.
std::string jsonWithOneMember(const std::string& name, const std::string& value);

}  // namespace DigitalSignature::Gui

#pragma once

#include <string>

namespace DigitalSignature::Gui {

// {"name": value} exactly as toJson (POCO's stringifier, indentation 4) writes it, built straight
// into one string of the right size: a signed document in an answer is never copied through a JSON
// object and a string stream.
std::string jsonWithOneMember(const std::string& name, const std::string& value);
// The same with the Base64 of the bytes as the value, encoded straight into the answer.
std::string jsonWithOneBase64Member(const std::string& name, const std::string& bytes);

}  // namespace DigitalSignature::Gui

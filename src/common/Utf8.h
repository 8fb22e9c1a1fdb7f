#pragma once

#include <cstddef>
#include <string>

namespace DigitalSignature::Gui {

// Length of the well-formed UTF-8 sequence that starts at `at` (RFC 3629: shortest forms only, no
// surrogates, nothing above U+10FFFF), or 0 when none starts there.
std::size_t utf8SequenceLength(const std::string& text, std::size_t at);

// Whether the whole text is well-formed UTF-8 in the same sense.
bool isValidUtf8(const std::string& text);

}  // namespace DigitalSignature::Gui

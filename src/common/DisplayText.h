#pragma once

#include <cstddef>
#include <string>

namespace DigitalSignature::Gui {

// What a window may show of a text it did not write (a page's origin, a zip entry's name, a
// certificate's names): one line, no characters that move or hide others, at most `limit` characters.
// Control characters (line breaks and tabs among them), bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069), the other invisible format marks (U+200B-U+200F, U+2028,
// U+2029, U+FEFF) and malformed UTF-8 each become a visible mark; a longer text is cut and ends in "…".
std::string displayText(const std::string& text, std::size_t limit);

// The visible mark that stands in for each such character.
constexpr const char* hiddenCharacterMark = "\xE2\x90\xA3";  // U+2423 OPEN BOX

}  // namespace DigitalSignature::Gui

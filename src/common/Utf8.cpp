/*
 * Checks text one sequence at a time: ASCII bytes pass directly, others go through
 * utf8SequenceLength, whose 0 makes the whole text invalid.
 */
#include "common/Utf8.h"

#include <Poco/UTF8Encoding.h>

namespace DigitalSignature::Gui {

std::size_t utf8SequenceLength(const std::string& text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + at;
    // The lead byte gives the length; POCO checks the sequence of that length against RFC 3629.
    std::size_t length = 1;
    // A stray continuation byte such as 0x80 keeps length 1 and is turned down by isLegal.
    if (bytes[0] >= 0xF0) {
        length = 4;
    } else if (bytes[0] >= 0xE0) {
        length = 3;
    } else if (bytes[0] >= 0xC0) {
        length = 2;
    }
    // E2 82 at the end leaves 2 bytes of 3: returning here keeps isLegal from reading past the
    // text.
    if (length > text.size() - at) return 0;
    return Poco::UTF8Encoding::isLegal(bytes, static_cast<int>(length)) ? length : 0;
}

bool isValidUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace DigitalSignature::Gui

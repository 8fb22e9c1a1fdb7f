/*
 * Turns foreign text into text fit for a window. The loop steps through it one UTF-8 sequence at a
 * time, copies the harmless ones unchanged and puts a visible mark in place of the others. It
 * counts characters, not bytes, so the limit holds whatever the sequence lengths.
 */
#include "common/DisplayText.h"

#include "common/Utf8.h"

namespace DigitalSignature::Gui {

namespace {

// The code point of the well-formed sequence of `length` bytes at `at`.
char32_t codePoint(const std::string& text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    switch (length) {
        case 1:
            return byte(0);
        case 2:
            return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
        case 3:
            // For example E2 80 A6 gives 0x2000 | 0 | 0x26, which is U+2026.
            return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        default:
            return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
                   (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    }
}

bool hidesOrMoves(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || c == 0x2028 ||
           c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF ||
           c == 0x061C;
}

}  // namespace

std::string displayText(const std::string& text, std::size_t limit) {
    std::string shown;
    std::size_t characters = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (characters == limit) {
            // The last character shown gives way to the ellipsis, so the result keeps to the limit.
            if (limit > 0) {
                std::size_t back = shown.size();
                // Continuation bytes look like 10xxxxxx, so this walks back to the lead byte and a
                // whole character goes: one byte for a letter, three for a mark.
                do --back;
                while (back > 0 && (static_cast<unsigned char>(shown[back]) & 0xC0) == 0x80);
                shown.resize(back);
            }
            shown += "\xE2\x80\xA6";
            return shown;
        }
        const std::size_t length = utf8SequenceLength(text, at);
        if (length == 0) {
            shown += hiddenCharacterMark;
            // Only one byte is passed over, so a well-formed sequence right after a malformed byte
            // is still found.
            ++at;
        } else {
            if (hidesOrMoves(codePoint(text, at, length))) {
                shown += hiddenCharacterMark;
            } else {
                shown.append(text, at, length);
            }
            at += length;
        }
        ++characters;
    }
    return shown;
}

}  // namespace DigitalSignature::Gui

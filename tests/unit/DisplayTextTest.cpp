// Page texts as the card holder's windows show them: one line, nothing hidden, bounded.

#include "common/DisplayText.h"

#include <gtest/gtest.h>

#include <string>

namespace DigitalSignature::Gui {
namespace {

// Held as std::string so that the expected texts below can be joined with + and the count further
// down can step by its byte length.
const std::string mark = hiddenCharacterMark;
// U+2026 in UTF-8: three bytes, but one character of the bound.
const std::string ellipsis = "\xE2\x80\xA6";

struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string shown;
};

TEST(DisplayText, HidesWhatMovesOrHidesTextAndKeepsToItsBound) {
    // Some literals are split because a hex escape takes in each hex digit that follows it: \xA6
    // directly before b would be read as one number. In the malformed row \xC3 needs a
    // continuation byte after it; '(' is none, so only \xC3 becomes a mark and '(' stays.
    const Case cases[] = {
        {"Turkish letters stay", "Çağla Işıkoğlu ğüşiöç", 40, "Çağla Işıkoğlu ğüşiöç"},
        {"line breaks cannot start a line of their own",
         "fatura.xml)\nBoyut: 312 bayt\r\nSHA-256 (ilk 8 bayt): 0011", 80,
         "fatura.xml)" + mark + "Boyut: 312 bayt" + mark + mark + "SHA-256 (ilk 8 bayt): 0011"},
        {"tabs and other controls", std::string("a\tb\x1b[2Jc\x7f", 9), 20,
         "a" + mark + "b" + mark + "[2Jc" + mark},
        {"right-to-left override", "belge\xE2\x80\xAEgpj.exe", 40, "belge" + mark + "gpj.exe"},
        {"isolates and zero-width marks",
         "a\xE2\x81\xA6"
         "b\xE2\x80\x8B"
         "c\xEF\xBB\xBF",
         40, "a" + mark + "b" + mark + "c" + mark},
        {"line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         40, "a" + mark + "b" + mark},
        {"malformed UTF-8, byte by byte", "a\xC3(b\xFF", 40, "a" + mark + "(b" + mark},
        {"cut to the bound with an ellipsis", std::string(100, 'x'), 10, std::string(9, 'x') + ellipsis},
        {"the bound counts characters, not bytes", "ğğğğğğ", 4, "ğğğ" + ellipsis},
        {"exactly at the bound is not cut", "abcd", 4, "abcd"},
        {"empty", "", 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(displayText(c.text, c.limit), c.shown);
    }
}

TEST(DisplayText, AHugeTextCostsOnlyItsBound) {
    const std::string huge(64 * 1024, '\n');
    const std::string shown = displayText(huge, 60);
    std::size_t marks = 0;
    for (std::size_t at = 0; (at = shown.find(mark, at)) != std::string::npos; at += mark.size()) ++marks;
    // The ellipsis takes one of the 60 places, which leaves 59 for marks, just as the row above
    // with limit 10 keeps nine letters.
    EXPECT_EQ(marks, 59u);
    EXPECT_EQ(shown.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace DigitalSignature::Gui

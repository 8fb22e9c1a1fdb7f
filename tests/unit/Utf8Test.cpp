/*
 * Checks that utf8SequenceLength gives the length of the well-formed sequence at an offset, or 0
 * when there is none, and that isValidUtf8 agrees with it on the same bytes inside a longer text.
 */
#include "common/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace DigitalSignature::Gui {
namespace {

// Each text with the length of the sequence at its start: the boundaries of RFC 3629 on both sides.
TEST(Utf8, SequencesAreWellFormedOnlyInTheirShortestFormBelowTheSurrogatesAndTheEnd) {
    const struct {
        const char* name;
        std::string text;
        std::size_t length;
    } cases[] = {
        {"ASCII", "a", 1},
        {"two bytes, lowest", "\xC2\x80", 2},
        {"two bytes, Turkish", "\xC4\xB0", 2},
        {"overlong two bytes", "\xC1\xBF", 0},
        {"lone continuation byte", "\x80", 0},
        {"three bytes, lowest", "\xE0\xA0\x80", 3},
        {"overlong three bytes", "\xE0\x9F\xBF", 0},
        {"last before the surrogates", "\xED\x9F\xBF", 3},
        {"surrogate", "\xED\xA0\x80", 0},
        {"four bytes, lowest", "\xF0\x90\x80\x80", 4},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"no such lead byte", "\xF5\x80\x80\x80", 0},
        {"cut short", "\xE2\x82", 0},
        {"continuation missing", "\xE2\x28\xA1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8SequenceLength(c.text, 0), c.length);
        // The ASCII on both sides puts the sequence in mid-text. "\xE2\x82" has length 0 against
        // size 2, so the whole text must be rejected.
        EXPECT_EQ(isValidUtf8("ok " + c.text + " ok"), c.length == c.text.size());
    }
    // An offset equal to the size is allowed and gives 0.
    EXPECT_EQ(utf8SequenceLength("a", 1), 0u);
    // The explicit 12 keeps the text whole; without it the string would end at the NUL, after 4
    // characters.
    EXPECT_TRUE(isValidUtf8(std::string("nul \0 inside", 12)));
    EXPECT_TRUE(isValidUtf8(""));
}

}  // namespace
}  // namespace DigitalSignature::Gui

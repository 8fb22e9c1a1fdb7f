/*
 * Checks the text edits that put a signature into a prepared document, and the splitting of text
 * into lines. The two edits change the string they are given and throw when they find no place for
 * the signature, so editedOrError turns either result into one string that a table can hold.
 * SplitLines is compared directly with the expected lines.
 */
#include "Failures.h"
#include "signing/CardSigning.h"
#include "signing/LocalHelper.h"
#include "signing/Signer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace DigitalSignature::Gui;
using Testing::outcomeOf;

namespace {

// The edited document, or the error code the edit failed with.
std::string editedOrError(void (*action)(std::string&, const std::string&), std::string document,
                          const std::string& value) {
    // The document was taken by value, so the edit works on a copy and the table entry stays
    // unchanged.
    return outcomeOf<std::runtime_error>([&] {
        action(document, value);
        return document;
    });
}

struct PlaceholderCase {
    std::string document;
    std::string expected;
};

TEST(ReplaceSignaturePlaceholder, ReplacesOnlyTheFirstPlaceholder) {
    const std::vector<PlaceholderCase> cases{
        {"<v>31naimvzEfgF</v>", "<v>SIG==</v>"},
        {"31naimvzEfgF", "SIG=="},
        {"a31naimvzEfgF31naimvzEfgF", "aSIG==31naimvzEfgF"},
        {"<v>31naimvzEfg</v>", "SIGNATURE_ERROR"},
        {"31naimvzEfg", "SIGNATURE_ERROR"},
        {"", "SIGNATURE_ERROR"},
        {"<v>31NAIMVZEFGF</v>", "SIGNATURE_ERROR"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(editedOrError(Signer::replaceSignaturePlaceholder, test.document, "SIG=="), test.expected)
            << test.document;
    }
}

// Four bytes need eight digits, so a run of seven is passed over and a run of ten loses its first
// eight, leaving 77 behind.
TEST(WritePdfSignature, OverwritesTheFirstRunOfTheHexLength) {
    const std::string signature("\x00\x01\xab\xff", 4);  // "0001abff"
    const std::vector<PlaceholderCase> cases{
        {"<" + std::string(8, '7') + ">", "<0001abff>"},
        {"7<" + std::string(10, '7') + ">", "7<0001abff77>"},
        {std::string(7, '7') + "x" + std::string(8, '7'), std::string(7, '7') + "x0001abff"},
        {"<" + std::string(7, '7') + ">", "SIGNATURE_ERROR"},
        {"", "SIGNATURE_ERROR"},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(editedOrError(writePdfSignature, test.document, signature), test.expected) << test.document;
    }
}

TEST(WritePdfSignature, KeepsTheLengthForA2048BitValue) {
    // A 2048-bit signature has 256 bytes and so fills exactly the 512 sevens below.
    const std::string signature(256, '\x5c');
    std::string document = "/Contents <" + std::string(512, '7') + ">";
    const size_t length = document.size();
    writePdfSignature(document, signature);
    EXPECT_EQ(document.size(), length);
    std::string hex;
    for (int i = 0; i < 256; ++i) hex += "5c";
    EXPECT_EQ(document, "/Contents <" + hex + ">");
}

// A newline ends a line rather than separating two, so "a\n" gives one line and "a\n\n" gives a
// second, empty one.
TEST(SplitLines, KeepsCarriageReturnsAndInnerEmptyLines) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\n\n", {"a", ""}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(splitLines(text), lines) << text;
}

}  // namespace

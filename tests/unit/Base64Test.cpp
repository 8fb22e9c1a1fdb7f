/*
 * Checks the Base64 functions from three sides: exact pairs that must hold in both directions,
 * loosely written texts that must still decode, and malformed texts that must be refused with a
 * RestException. Each parameterised suite runs one test body over a table, so a new case is a new
 * table entry. Together the last two tables draw the line between what the decoder forgives and
 * what it refuses.
 */
#include "app/errors/RestException.h"
#include "common/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace DigitalSignature::Gui {
namespace {

struct Vector {
    std::string bytes;
    std::string text;
};

class Base64Vectors : public testing::TestWithParam<Vector> {};

TEST_P(Base64Vectors, EncodeAndDecodeAreInverse) {
    EXPECT_EQ(base64Encode(GetParam().bytes), GetParam().text);
    EXPECT_EQ(base64Decode(GetParam().text), GetParam().bytes);
}

// "f" is 01100110, cut into 011001 and 100000, hence "Zg" and two padding signs. The zero bytes
// are built with an explicit length, as a plain literal would end at the first of them.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         testing::Values(Vector{"", ""}, Vector{"f", "Zg=="}, Vector{"fo", "Zm8="},
                                         Vector{"foo", "Zm9v"}, Vector{"foob", "Zm9vYg=="},
                                         Vector{"fooba", "Zm9vYmE="}, Vector{"foobar", "Zm9vYmFy"},
                                         // The two last letters of the alphabet and high bytes.
                                         Vector{"\xfb\xff", "+/8="}, Vector{"\xff\xff\xff", "////"},
                                         Vector{std::string("\0\0\0", 3), "AAAA"},
                                         Vector{std::string("\0", 1), "AA=="}));

TEST(Base64, EveryByteValueSurvivesARoundTripOfManyBlocks) {
    std::string bytes;
    // 256 leaves a remainder of 1 when divided by 3, so each round starts one place further in a
    // three-byte group and every value meets all three positions.
    for (int round = 0; round < 100; ++round) {
        for (int value = 0; value < 256; ++value) bytes += static_cast<char>(value);
    }
    // 25601 bytes are 8533 whole groups and two bytes over, so the text ends in one padding sign.
    bytes += "x";  // a trailing partial group
    const std::string text = base64Encode(bytes);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64Decode(text), bytes);
}

struct Lenient {
    std::string text;
    std::string bytes;
};

// Decoding only, since these texts are not what encoding gives: "Zg" decodes to "f", which encodes
// to "Zg==".
class Base64Accepts : public testing::TestWithParam<Lenient> {};

TEST_P(Base64Accepts, Decodes) {
    EXPECT_EQ(base64Decode(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(WhitespaceAndMissingPadding, Base64Accepts,
                         testing::Values(Lenient{"Zm9v\r\nYmFy", "foobar"},
                                         Lenient{" Zm 9v\tYm Fy\n", "foobar"}, Lenient{"Zg = =", "f"},
                                         Lenient{"Zg==\r\n", "f"}, Lenient{" \t\r\n", ""}, Lenient{"Zg", "f"},
                                         Lenient{"Zm8", "fo"}, Lenient{"Zm9vYg", "foob"},
                                         // whole groups decoded at once resume after a break mid-group
                                         Lenient{"Zm9vY mFyZm9v", "foobarfoo"},
                                         Lenient{"Zm9vYmFy\nZm9vYmFy Zm9v", "foobarfoobarfoo"},
                                         Lenient{"Zm9vYmFyZm9vYg ==\n", "foobarfoob"}));

class Base64Rejects : public testing::TestWithParam<std::string> {};

TEST_P(Base64Rejects, WithStatus400AndBase64Error) {
    try {
        base64Decode(GetParam());
        // Reached only when nothing was thrown. FAIL records the failure and returns from the
        // test, so the handler below does not hide it.
        FAIL() << "decoded malformed input: " << GetParam();
    } catch (const RestException& e) {
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.message(), "BASE64_ERROR");
    }
}

// Padding may be left out altogether but not in part: "Zg" is accepted above, "Zg=" is refused
// here. A single left-over character holds six bits, too few for a byte. The text with a zero byte
// needs its length of 4, or it would be cut to "Zm".
INSTANTIATE_TEST_SUITE_P(Malformed, Base64Rejects,
                         testing::Values("Zm9v!", "Zm9-", "Zm9_", "Zm\x80v", std::string("Zm\0v", 4),
                                         "Zg==Zm8=",  // padding in the middle
                                         "Zg==Z", "=Zg", "Z===", "Zm9v=", "Zg=", "Zg===", "Zm8==",
                                         "Z",      // a dangling single character
                                         "Zm9vY",  // the same after a whole group
                                         "Zm9vY===",
                                         "Zm9vYmFyZm9v!mFy",  // after whole groups
                                         "Zm9vYmFyZg==Zm9v", "Zm9vYmFyZm9vY==="));

}  // namespace
}  // namespace DigitalSignature::Gui

// The card's ECDSA r||s as the DER value a CMS holds, and the CMS written again around it: against
// OpenSSL's own encoder and a DER builder of the test's, over the lengths where the encodings change form.

#include "Crypto.h"
#include "Failures.h"
#include "signing/CardSigning.h"
#include "signing/CmsSignatureValue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace DigitalSignature::Gui;
using Testing::errorOf;
using Testing::toHex;

namespace {

// DER tag-length-value, written independently of the agent's encoder.
std::string tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    // DER demands the shortest length form: 127 is written 7F, 200 is 81 C8, 300 is 82 01 2C and
    // 65536 is 83 01 00 00. The last branch holds lengths up to 0xFFFFFF, enough for the longest
    // CMS built here.
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else if (n <= 0xFF) {
        out += "\x81";
        out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        out += "\x82";
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += "\x83";
        out += static_cast<char>(n >> 16);
        out += static_cast<char>((n >> 8) & 0xFF);
        out += static_cast<char>(n & 0xFF);
    }
    return out + content;
}

std::string bytes(std::size_t count, unsigned char value) {
    return std::string(count, static_cast<char>(value));
}

struct RawCase {
    const char* title;
    std::string r;
    std::string s;
    std::string expectedStart;  // the leading bytes of the DER, written out: headers and sign bytes
};

TEST(EcdsaSignatureDer, MatchesOpenSslOverSignBytesZerosAndLengthForms) {
    // Headers with a zero byte inside are given an explicit length, since a plain literal would
    // end at that byte. As an example, two zeros and thirty FF bytes in r lose the zeros and gain
    // one sign byte, which makes 31 (1F); with a 32-byte s the content is 2 + 31 + 2 + 32 = 67,
    // hence 30 43.
    const std::vector<RawCase> cases{
        {"small values", bytes(31, 0) + "\x01", bytes(31, 0) + "\x02",
         std::string("\x30\x06\x02\x01\x01", 5)},
        {"high bit in r gets a zero byte", "\x80" + bytes(31, 1), bytes(32, 1),
         std::string("\x30\x45\x02\x21\x00\x80", 6)},
        {"high bit in s only", bytes(32, 0x7F), bytes(32, 0xC0),
         "\x30\x45\x02\x20\x7F" + bytes(31, 0x7F) + std::string("\x02\x21\x00\xC0", 4)},
        {"leading zeros in r, then a high bit", bytes(2, 0) + bytes(30, 0xFF), bytes(32, 1),
         std::string("\x30\x43\x02\x1F\x00\xFF", 6)},
        {"leading zeros in s", bytes(32, 1), bytes(5, 0) + bytes(27, 0x10),
         "\x30\x3F\x02\x20" + bytes(32, 1) + std::string("\x02\x1B\x10", 3)},
        {"s zero", bytes(32, 1), bytes(32, 0),
         "\x30\x25\x02\x20" + bytes(32, 1) + std::string("\x02\x01\x00", 3)},
        {"P-384, both at the longest", bytes(48, 0xFF), bytes(48, 0xFF),
         std::string("\x30\x66\x02\x31\x00", 5)},
        {"P-521, long form", "\x01" + bytes(65, 0xFF), "\x01" + bytes(65, 0xFF),
         std::string("\x30\x81\x88\x02\x42\x01", 6)},
        {"P-521, exactly 128 bytes inside", bytes(4, 0) + bytes(62, 0x7F), bytes(4, 0) + bytes(62, 0x7F),
         std::string("\x30\x81\x80\x02\x3E\x7F", 6)},
        {"P-521, 126 bytes inside: the short form again", bytes(5, 0) + bytes(61, 0x7F),
         bytes(5, 0) + bytes(61, 0x7F), std::string("\x30\x7E\x02\x3D\x7F", 5)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.title);
        // The raw value carries no lengths of its own and is split in the middle, so unequal
        // halves would test another pair of numbers.
        ASSERT_EQ(test.r.size(), test.s.size());
        const std::string der = ecdsaSignatureDer(test.r + test.s);
        EXPECT_EQ(toHex(der), toHex(Testing::ecdsaDer(test.r + test.s)));
        EXPECT_EQ(toHex(der.substr(0, test.expectedStart.size())), toHex(test.expectedStart));
        EXPECT_LE(der.size(), maximumEcdsaDerLength(test.r.size()));
    }
    EXPECT_EQ(errorOf([] { ecdsaSignatureDer(""); }), "SIGNATURE_ERROR");
    // An odd count cannot be split into two equal halves.
    EXPECT_EQ(errorOf([] { ecdsaSignatureDer(bytes(95, 1)); }), "SIGNATURE_ERROR");
}

TEST(EcdsaSignatureDer, LongestValueIsTheReservedLength) {
    // The longest value has a sign byte in both halves: for 32 bytes, 2 * (2 + 33) + 2 = 72, and
    // for 48, 2 * (2 + 49) + 2 = 104. For 66 the content is 138 bytes, which needs a three-byte
    // header, hence 141.
    for (const auto& [half, longest] :
         std::vector<std::pair<std::size_t, std::size_t>>{{32, 72}, {48, 104}, {66, 141}}) {
        EXPECT_EQ(maximumEcdsaDerLength(half), longest) << half;
        EXPECT_EQ(ecdsaSignatureDer(bytes(2 * half, 0xFF)).size(), longest) << half;
    }
}

// Elements of `size` bytes in all (not 1): empty OCTET STRINGs, and one of a byte for an odd size.
std::string filler(std::size_t size) {
    // An odd size starts with one three-byte element and goes on in steps of two: 21 is 3 + 9 * 2.
    // A size of 1 would come out as 3.
    std::string out = size % 2 == 1 ? tlv(0x04, std::string(1, '\0')) : std::string();
    while (out.size() < size) out += tlv(0x04, "");
    return out;
}

// A CMS of the helper's shape: `fill` bytes of elements ahead of each next element of the chain.
std::string cmsWith(const std::string& value, std::size_t fill, unsigned char setTag = 0x31) {
    // The value is the last element here, and each container ends with the next one, so the last
    // bytes of the whole CMS are the value's. The tests that damage or replace it rely on this.
    const std::string signerInfo = tlv(0x30, tlv(0x02, "\x01") + filler(fill) + tlv(0x04, value));
    const std::string signedData = tlv(0x30, tlv(0x02, "\x01") + filler(fill) + tlv(setTag, signerInfo));
    return tlv(0x30, tlv(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") + tlv(0xA0, signedData));
}

// With the 104-byte placeholder a SignerInfo holds 3 + fill + 106 bytes. A fill of 19 gives 128,
// written 81 80; a value of 102 bytes brings it to 126, written 7E, so the header loses a byte too
// and every container around it shrinks by three. A fill of 69 does the same to SignedData, from
// 256 to 253.
TEST(CmsSignatureValue, WritesEveryEnclosingLengthAgain) {
    struct Case {
        const char* title;
        std::size_t fill;
        std::size_t valueLength;
    };
    // The placeholder is 104 bytes; fills put the SignerInfo, SignedData and outer lengths right above
    // a boundary of the length forms, so the shorter value moves them across it.
    const std::vector<Case> cases{
        {"same length", 10, 104},
        {"SignerInfo from 128 down to 126 bytes", 128 - 3 - 106, 102},
        {"SignerInfo from 0x81 to the short form", 129 - 3 - 106, 70},
        {"SignedData from 256 bytes down", 69, 101},
        {"SignerInfo from 65536 bytes down", 65536 - 3 - 106, 71},
        {"nothing ahead of the value", 0, 8},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.title);
        // Another byte than the placeholder's 0x77, so that any part of the placeholder left
        // behind shows in the comparison.
        const std::string value = bytes(test.valueLength, 0x5A);
        const std::string prepared = cmsWith(bytes(104, 0x77), test.fill);
        // The expected CMS is built from nothing around the new value, so a length left unchanged
        // at any level makes the two differ.
        EXPECT_EQ(toHex(withCmsSignatureValue(prepared, 104, value)), toHex(cmsWith(value, test.fill)));
    }
}

TEST(CmsSignatureValue, RefusesAnyOtherShape) {
    const std::string placeholder = bytes(104, 0x77);
    const std::string good = cmsWith(placeholder, 20);
    std::string notSevens = good;
    // The placeholder ends the CMS, so the fifth byte from the end lies inside it; one wrong byte
    // must be enough for a refusal.
    notSevens[notSevens.size() - 5] = 0x78;
    const std::string unsignedAttributes = [&] {
        const std::string signerInfo =
            tlv(0x30, tlv(0x02, "\x01") + tlv(0x04, placeholder) + tlv(0xA1, tlv(0x30, "")));
        return tlv(0x30, tlv(0x06, "\x2a") + tlv(0xA0, tlv(0x30, tlv(0x31, signerInfo))));
    }();
    const std::string setAsSequence = cmsWith(placeholder, 20, 0x30);
    std::string longerThanItsParent = good;
    // The outer length is 175, written 81 AF. Raising the first of these bytes to 82 makes the
    // length two bytes, AF 06, which is 44806 and far past the end.
    longerThanItsParent[1] = static_cast<char>(longerThanItsParent[1] + 1);
    const std::vector<std::pair<const char*, std::string>> cases{
        {"placeholder not all 0x77", notSevens},
        {"unsigned attributes after the value", unsignedAttributes},
        {"SET OF SignerInfo tagged as a SEQUENCE", setAsSequence},
        {"a byte after the CMS", good + std::string(1, '\0')},
        {"outer length past the end", longerThanItsParent},
        {"cut short", good.substr(0, good.size() - 1)},
        {"empty", ""},
    };
    for (const auto& [title, cms] : cases) {
        EXPECT_EQ(errorOf([&] { withCmsSignatureValue(cms, 104, "\x30\x00"); }), "SIGNATURE_ERROR") << title;
    }
    // An otherwise good CMS is refused when the caller names 72, so a placeholder of 104 bytes is
    // not accepted as containing a shorter one.
    EXPECT_EQ(errorOf([&] { withCmsSignatureValue(good, 72, "\x30\x00"); }), "SIGNATURE_ERROR")
        << "placeholder of another length";
}

TEST(WritePdfEcdsaSignature, WritesTheCmsAgainAndPadsTheGap) {
    // The high bit in r adds a sign byte, making 49, and s drops three zeros, leaving 45. The DER
    // is 2 + 2 + 49 + 2 + 45 = 100 bytes, four below the placeholder, and with 40 bytes of fill no
    // length changes its form, so eight hexadecimal digits come free.
    const std::string raw = "\x80" + bytes(47, 0x11) + bytes(3, 0) + bytes(45, 0x22);  // P-384
    const std::string prepared = toHex(cmsWith(bytes(104, 0x77), 40));
    const std::string expected = toHex(cmsWith(Testing::ecdsaDer(raw), 40));
    struct Case {
        const char* title;
        std::string before;
        std::string padding;
        std::string after;
    };
    const std::vector<Case> cases{
        {"own writer: the CMS fills the string", "<< /Contents <", "", "> >>"},
        {"PDFBox: zeros after the CMS", "/ByteRange [0 1 2 3]\n/Contents\n<", "0000000000", ">/M (D:2026)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.title);
        // The four sevens at the front are a run too short to be the placeholder and must stay as
        // they are.
        std::string document = "%PDF-1.7 7777 " + test.before + prepared + test.padding + test.after;
        const std::size_t length = document.size();
        writePdfEcdsaSignature(document, raw);
        // The byte ranges a PDF signature covers are offsets into the document, so nothing after
        // the gap may move.
        EXPECT_EQ(document.size(), length);
        const std::string gap =
            expected + std::string(prepared.size() + test.padding.size() - expected.size(), '0');
        EXPECT_EQ(document, "%PDF-1.7 7777 " + test.before + gap + test.after);
    }

    // Each entry departs from an accepted document in one point. The raw value has 96 bytes, so
    // the placeholder must be exactly 104 bytes long, or 208 sevens; 103, 72 or one extra digit
    // will not do.
    const std::vector<std::pair<const char*, std::string>> refused{
        {"no placeholder", "/Contents <" + toHex(cmsWith(bytes(103, 0x77), 40)) + ">"},
        {"not a hexadecimal string", "/Contents (" + prepared + ")"},
        {"a dictionary, not a string", "/Contents <<" + prepared + ">>"},
        {"something else than zeros after it", "/Contents <" + prepared + "00x>"},
        {"not under /Contents", "/Cert <" + prepared + ">"},
        {"a longer run of sevens", "/Contents <" + prepared + "7>"},
        {"placeholder of a P-256 key", "/Contents <" + toHex(cmsWith(bytes(72, 0x77), 40)) + ">"},
    };
    for (const auto& [title, document] : refused) {
        // The call edits its argument in place, and the table entry is const.
        std::string copy = document;
        EXPECT_EQ(errorOf<std::runtime_error>([&] { writePdfEcdsaSignature(copy, raw); }), "SIGNATURE_ERROR")
            << title;
    }
}

}  // namespace

/*
 * Checks how a request body is read from JSON text and how JSON answers are written. Reading goes
 * through parse() and, in the tables, outcomeOf(), which turns a read into an Outcome, so that
 * successes and Poco exceptions are compared by one equality. The tables for small bodies state
 * the expected Outcome outright; the one for large strings, and some cases with many values, run
 * POCO's own parser on the same text and require the same result. Writing is checked by comparing
 * toJson() with literal text, and toJson() serves as the yardstick for the functions that build a
 * one-member answer directly.
 */
#include "Samples.h"
#include "TitledBody.h"
#include "common/Base64.h"
#include "service/JsonAnswer.h"
#include "service/RequestBody.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>

namespace DigitalSignature::Gui {
namespace {

// The stream ends with this function, so a RequestBody has to be done with it once constructed.
// Errors in the text therefore surface from parse() itself, before a member is asked for.
RequestBody parse(const std::string& text) {
    std::istringstream in(text);
    return RequestBody(in);
}

// What reading produced: a value, or the kind and bare message of what was thrown.
struct Outcome {
    std::string kind;  // "value" or the exception's name()
    std::string text;  // the value, or the exception's message()
    bool operator==(const Outcome& other) const { return kind == other.kind && text == other.text; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << outcome.kind << " [" << outcome.text << "]";
}

// Catching by reference keeps the thrown type, so name() tells a JSONException from its base.
// message() leaves the name out, unlike displayText(). An exception that is not a Poco::Exception
// passes through and fails the test that called this.
Outcome outcomeOf(const std::function<std::string()>& read) {
    try {
        return {"value", read()};
    } catch (const Poco::Exception& e) {
        return {e.name(), e.message()};
    }
}

Outcome value(const std::string& text) {
    return {"value", text};
}
Outcome emptyValue() {
    return {"Invalid access", "Can not convert empty value."};
}

// POCO's own wording when a parsed value is taken as an object.
std::string conversionMessage(const std::type_info& from) {
    // type_info::name() differs between compilers, mangled with GCC and readable with MSVC, so the
    // expected message is put together at run time and not written out as a literal.
    return std::string("Can not convert ") + from.name() + " to " + typeid(Poco::JSON::Object::Ptr).name() +
           ".";
}

struct Document {
    std::string body;
    Outcome outcome;
};

class BodyDocument : public testing::TestWithParam<Document> {};

TEST_P(BodyDocument, MustBeAJsonObject) {
    EXPECT_EQ(outcomeOf([&] {
                  parse(GetParam().body);
                  return std::string();
              }),
              GetParam().outcome)
        << "body: " << GetParam().body;
}

const Outcome ok = value("");
const Outcome notJsonEnd{"JSON Exception", "unexpected end of text"};
const Outcome nullBody{"Invalid access", "Can not extract empty value."};

// The second number, about -1e20, lies below the smallest 64-bit integer, about -9.2e18, and
// 1e99999 is beyond a double's limit of about 1.8e308. The bare 27-digit number shows that the
// range error comes before the wrong-type error that 5 gets.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BodyDocument,
    testing::Values(
        Document{"{}", ok}, Document{" \r\n{\"a\": 1}\t", ok},
        // Not JSON, the empty body included: the parser's message (status 400).
        Document{"", notJsonEnd}, Document{"  \n", notJsonEnd}, Document{"{", notJsonEnd},
        Document{"abc", {"JSON Exception", "unexpected byte 'a' in value"}},
        Document{"{} x", {"JSON Exception", "Excess characters found after JSON end."}},
        Document{"pin=1234", {"JSON Exception", "unexpected byte 'p' in value"}},
        // A number that no number type holds: a code that does not quote it (status 500).
        Document{R"({"pin": 123456789012345678901234567})", {"Syntax error", "NUMBER_OUT_OF_RANGE"}},
        Document{R"({"pin": -99999999999999999999})", {"Syntax error", "NUMBER_OUT_OF_RANGE"}},
        Document{R"({"a": [1e99999]})", {"Syntax error", "NUMBER_OUT_OF_RANGE"}},
        Document{"123456789012345678901234567", {"Syntax error", "NUMBER_OUT_OF_RANGE"}},
        // The literal null (status 400).
        Document{"null", nullBody}, Document{" null\n", nullBody},
        // Other JSON values: POCO's conversion message naming both types (status 500).
        Document{"5", {"Bad cast exception", conversionMessage(typeid(Poco::Int64))}},
        Document{"-1.5", {"Bad cast exception", conversionMessage(typeid(double))}},
        Document{"\"text\"", {"Bad cast exception", conversionMessage(typeid(std::string))}},
        Document{"true", {"Bad cast exception", conversionMessage(typeid(bool))}},
        Document{"[]", {"Bad cast exception", conversionMessage(typeid(Poco::JSON::Array::Ptr))}},
        Document{"[{}]", {"Bad cast exception", conversionMessage(typeid(Poco::JSON::Array::Ptr))}}));

TEST(BodyDocument, ScalarFollowedByMoreIsNotJson) {
    // Each body starts with a complete value and goes on. If a bare scalar were parsed by putting
    // brackets round it, 5,6 would pass as the array [5,6]; this list would catch that.
    for (const char* body : {"5 6", "5,6", "null null", "5],[6", "\"a\"]"}) {
        EXPECT_THROW(parse(body), Poco::JSON::JSONException) << body;
    }
}

const char* const members = R"({
    "text": "metin ş/é", "emptyText": "", "number": 5, "negative": -3, "fraction": 1.5, "zero": 0,
    "zeroFraction": 0.0, "yes": true, "no": false, "nothing": null, "FALSE": "FALSE", "False": "False",
    "falseText": "false", "zeroText": "0", "oneText": "1", "word": "yes", "space": " "
})";

struct Member {
    std::string name;
    Outcome required;
    std::string optional;  // with the fallback "default"
    bool flag;
};

class BodyMember : public testing::TestWithParam<Member> {};

// requiredText() is wrapped in outcomeOf() because it may throw; the other two are called bare, so
// an exception from them fails the test.
TEST_P(BodyMember, IsReadByItsKind) {
    const RequestBody body = parse(members);
    const Member& member = GetParam();
    EXPECT_EQ(outcomeOf([&] { return body.requiredText(member.name); }), member.required);
    EXPECT_EQ(body.optionalText(member.name, "default"), member.optional);
    EXPECT_EQ(body.flag(member.name), member.flag);
}

// Numbers and booleans are read as text, so -3 becomes "-3" and 0.0 becomes "0". flag() is false
// for false, for zero as number or text, for the three spellings of false, for an empty text and
// for a member without a value; -3, "yes" and a single blank count as true. A present but empty
// text does not trigger the fallback.
INSTANTIATE_TEST_SUITE_P(
    Values, BodyMember,
    testing::Values(
        Member{"text", value("metin ş/é"), "metin ş/é", true}, Member{"emptyText", value(""), "", false},
        Member{"number", value("5"), "5", true}, Member{"negative", value("-3"), "-3", true},
        Member{"fraction", value("1.5"), "1.5", true}, Member{"zero", value("0"), "0", false},
        Member{"zeroFraction", value("0"), "0", false}, Member{"yes", value("true"), "true", true},
        Member{"no", value("false"), "false", false}, Member{"FALSE", value("FALSE"), "FALSE", false},
        Member{"False", value("False"), "False", false}, Member{"falseText", value("false"), "false", false},
        Member{"zeroText", value("0"), "0", false}, Member{"oneText", value("1"), "1", true},
        Member{"word", value("yes"), "yes", true}, Member{"space", value(" "), " ", true},
        // Absent and null are the same: required fails (400), optional and flag default.
        Member{"nothing", emptyValue(), "default", false}, Member{"absent", emptyValue(), "default", false},
        // Names are case-sensitive.
        Member{"Text", emptyValue(), "default", false}));

struct CertificateCase {
    std::string body;
    bool valueRequired;
    Outcome outcome;  // keyId + "|" + value
};

class BodyCertificate : public testing::TestWithParam<CertificateCase> {};

TEST_P(BodyCertificate, IsAnObjectWithKeyIdAndValue) {
    const RequestBody body = parse(GetParam().body);
    EXPECT_EQ(outcomeOf([&] {
                  const CertificateEntry entry = body.certificate(GetParam().valueRequired);
                  return entry.keyId + "|" + entry.value;
              }),
              GetParam().outcome)
        << GetParam().body;
}

const Outcome noObject{"Null pointer", ""};

// keyId is required whatever valueRequired says, and a number is taken as text, so 7 gives "7|".
// The last case asks for value as well, yet the missing object is reported first. "Certificate"
// with a capital counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Shapes, BodyCertificate,
    testing::Values(
        CertificateCase{R"({"certificate": {"keyId": "AQ==", "value": "MIIB"}})", false, value("AQ==|MIIB")},
        CertificateCase{R"({"certificate": {"keyId": "AQ==", "value": "MIIB"}})", true, value("AQ==|MIIB")},
        CertificateCase{R"({"certificate": {"keyId": "AQ==", "extra": 1}})", false, value("AQ==|")},
        CertificateCase{R"({"certificate": {"keyId": "AQ==", "value": null}})", false, value("AQ==|")},
        CertificateCase{R"({"certificate": {"keyId": 7}})", false, value("7|")},
        // value required (/signaturecounter): absent or null fails like any required text.
        CertificateCase{R"({"certificate": {"keyId": "AQ=="}})", true, emptyValue()},
        CertificateCase{R"({"certificate": {"keyId": "AQ==", "value": null}})", true, emptyValue()},
        CertificateCase{R"({"certificate": {"value": "MIIB"}})", false, emptyValue()},
        CertificateCase{R"({"certificate": {"keyId": null}})", false, emptyValue()},
        // Not an object: a null pointer with an empty message (status 500, empty code).
        CertificateCase{R"({"certificate": "AQ=="})", false, noObject},
        CertificateCase{R"({"certificate": null})", false, noObject},
        CertificateCase{R"({"certificate": [{"keyId": "AQ=="}]})", false, noObject},
        CertificateCase{R"({"Certificate": {"keyId": "AQ=="}})", false, noObject},
        CertificateCase{R"({})", true, noObject}));

// The members are set in the order values, inner, escaped, empty and must come out sorted at both
// levels, while the array keeps its order. Slashes and non-ASCII letters stay as they are; quotes,
// backslashes and control characters are escaped.
TEST(ToJson, IndentsByFourSortsKeysAndKeepsUtf8) {
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object;
    inner->set("zeta", "Kaynak bulunamadı");
    inner->set("alpha", "a/b+c=");
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    list->add("İ");
    list->add(2);
    Poco::JSON::Object outer;
    outer.set("values", list);
    outer.set("inner", inner);
    outer.set("escaped", "q\"b\\s\nt\t");
    outer.set("empty", "");
    EXPECT_EQ(toJson(outer),
              "{\n"
              "    \"empty\": \"\",\n"
              "    \"escaped\": \"q\\\"b\\\\s\\nt\\t\",\n"
              "    \"inner\": {\n"
              "        \"alpha\": \"a/b+c=\",\n"
              "        \"zeta\": \"Kaynak bulunamadı\"\n"
              "    },\n"
              "    \"values\": [\n"
              "        \"İ\",\n"
              "        2\n"
              "    ]\n"
              "}");
}

// Even without members the line break after the opening brace is written, so the text is three
// characters long and not "{}".
TEST(ToJson, EmptyObject) {
    EXPECT_EQ(toJson(Poco::JSON::Object()), "{\n}");
}

}  // namespace
}  // namespace DigitalSignature::Gui

namespace DigitalSignature::Gui {
namespace {

// What POCO's parser alone makes of a body: the member as text, or its exception.
Outcome referenceOf(const std::string& text, const std::string& name) {
    return outcomeOf([&] {
        // Taking the pointer by value keeps the object alive after the temporary parser and its
        // result are gone. A body that is no object throws here, and an absent member throws on
        // the next line when the empty value is converted.
        const auto object = Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
        return object->get(name).convert<std::string>();
    });
}

using LargeValueCase = Testing::TitledBody;

class LargeValue : public testing::TestWithParam<LargeValueCase> {};

// Large string members are read without the JSON parser holding them; what the routes get, and every
// failure, stays exactly what the parser alone gives.
TEST_P(LargeValue, ReadsAsTheJsonParserReadsIt) {
    const std::string& text = GetParam().body;
    for (const std::string name : {"document", "pin"}) {
        const Outcome reference = referenceOf(text, name);
        EXPECT_EQ(outcomeOf([&] { return parse(text).requiredText(name); }), reference) << name;
        // takeRequiredText() is called on a fresh, non-const body, so whatever it takes out cannot
        // affect the other reads.
        EXPECT_EQ(outcomeOf([&] {
                      RequestBody body = parse(text);
                      return body.takeRequiredText(name);
                  }),
                  reference)
            << name;
        // optionalText() answers "-" for an absent or null member where the reference holds a
        // failure, so the two are comparable only when there is a value.
        if (reference.kind == "value") {
            EXPECT_EQ(outcomeOf([&] { return parse(text).optionalText(name, "-"); }), reference) << name;
        }
    }
}

const std::string big(5000, 'Q');

// SplitAcrossBlocks holds 70000 letters, one escaped quote and 70000 more, which must decode to
// 140001 characters. Twice ends its duplicates in 1 and 2, so a wrong pick would show; the nested
// case must give "small", not the inner text. The lookalike pin has to come back as the plain text
// that was sent. The malformed ones check that a long string does not change which error is
// raised.
INSTANTIATE_TEST_SUITE_P(
    Bodies, LargeValue,
    testing::Values(
        LargeValueCase{"Base64", R"({"pin":"1234","document":")" + big + R"(=="})"},
        LargeValueCase{"Escapes",
                       R"({"document":")" + big + R"(\n\r\t\b\f\/\\\"x\u00e7\u0130\ud83d\ude00"})"},
        LargeValueCase{"RawUtf8", "{\"document\":\"" + big + "ş İ 😀\"}"},
        LargeValueCase{"SplitAcrossBlocks", "{\"document\":\"" + std::string(70000, 'a') + "\\\"" +
                                                std::string(70000, 'b') + "\",\"pin\":\"1\"}"},
        LargeValueCase{"Twice", R"({"document":")" + big + R"(1","document":")" + big + R"(2"})"},
        LargeValueCase{"NestedMemberOfTheSameName",
                       R"({"x":{"document":")" + big + R"("},"document":"small"})"},
        LargeValueCase{"InsideAnArray", R"([")" + big + R"("])"},
        LargeValueCase{"ControlCharacter", "{\"document\":\"" + big + "\x01\"}"},
        LargeValueCase{"BadEscape", R"({"document":")" + big + R"(\x"})"},
        LargeValueCase{"LoneSurrogate", R"({"document":")" + big + R"(\ud800"})"},
        LargeValueCase{"NulEscape", R"({"document":")" + big + R"(\u0000"})"},
        LargeValueCase{"BrokenUtf8", "{\"document\":\"" + big + "\xc3(\"}"},
        LargeValueCase{"Unterminated", R"({"document":")" + big},
        LargeValueCase{"GarbageAfter", R"({"document":")" + big + R"(" x})"},
        LargeValueCase{"MissingColon", R"({"document" ")" + big + R"("})"},
        LargeValueCase{"MarkerLookalike", R"({"pin":"varno-large-value:0:0","document":")" + big + R"("})"}),
    Testing::titleOf<LargeValueCase>);

// The answer built without a JSON object is byte for byte what the stringifier makes of one.
class OneMemberJson : public testing::TestWithParam<std::string> {};

TEST_P(OneMemberJson, EqualsTheStringifiersOutput) {
    Poco::JSON::Object object;
    object.set("signedDocument", GetParam());
    EXPECT_EQ(jsonWithOneMember("signedDocument", GetParam()), toJson(object));
}

TEST_P(OneMemberJson, WithBase64EqualsTheStringifiersOutputOfTheEncodedText) {
    Poco::JSON::Object object;
    object.set("signedDocument", base64Encode(GetParam()));
    EXPECT_EQ(jsonWithOneBase64Member("signedDocument", GetParam()), toJson(object));
}

// The control characters are given with their length, 8 bytes. The last value has 100000 + 1 +
// 70000 = 170001 bytes with a quote in between, so escaping has to work deep inside a long text;
// being divisible by three, it encodes to 226668 characters without padding.
INSTANTIATE_TEST_SUITE_P(Values, OneMemberJson,
                         testing::Values("",
                                         "PD94bWwgdmVyc2lvbj0iMS4wIj8+/+/=", "<a b=\"c\">\\ / ' &amp;</a>",
                                         std::string("\t\r\n\b\f\x01\x1f\x7f", 8), "İmza ığüşöç € 𝄞",
                                         std::string(100000, 'A') + "\"" + std::string(70000, '/')));

}  // namespace
}  // namespace DigitalSignature::Gui

namespace DigitalSignature::Gui {
namespace {

using Testing::repeated;

// For a count of 2 the text is {"m0":0,"m1":0}. The names differ, so the object really holds that
// many members.
std::string manyMembers(std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i) text += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
    return text + "}";
}

Outcome outcomeOfBody(const std::string& text) {
    return outcomeOf([&] {
        parse(text);
        return std::string();
    });
}

const Outcome tooLarge{"RestException", "REQUEST_TOO_LARGE"};

// title becomes part of the googletest name, so it has to be unique in the table and made of
// letters, digits and underscores.
struct StructuredCase {
    const char* title;
    std::string body;
    std::optional<Outcome> outcome;  // none: exactly what POCO's parser alone makes of it
};

class StructuredBody : public testing::TestWithParam<StructuredCase> {};

// A body whose tree would cost many times its text is refused once it has proved valid JSON; every
// malformed one fails as the parser alone would fail on it, however many values come first.
TEST_P(StructuredBody, IsBoundedAndKeepsTheParsersErrors) {
    const StructuredCase& c = GetParam();
    // When no outcome is stated, the expected one is worked out here by running POCO's parser on
    // the same text, so the error wording is not copied into the table.
    const Outcome expected = c.outcome ? *c.outcome : outcomeOf([&] {
        Poco::JSON::Parser().parse(c.body).extract<Poco::JSON::Object::Ptr>();
        return std::string();
    });
    EXPECT_EQ(outcomeOfBody(c.body), expected);
}

const std::string zeros = repeated("0", 200000);
const std::string arrays = repeated("[]", 50000);

// The same 20000 members are refused when the text is valid but give a parse error once " x"
// follows, so the whole text has to be checked before the refusal. 300 members still pass. A
// top-level array of many values is reported as a wrong type and not as too large, and an
// out-of-range number also wins over the size. For DeepNesting the parser's own answer decides.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StructuredBody,
    testing::Values(
        StructuredCase{"ArrayOfNumbers", "{\"document\":[" + zeros + "]}", tooLarge},
        StructuredCase{"ManyMembers", manyMembers(20000), tooLarge},
        StructuredCase{"ManyEmptyArrays", "{\"a\":[" + arrays + "]}", tooLarge},
        StructuredCase{"ManyObjects", "{\"a\":[" + repeated("{\"k\":null}", 20000) + "]}", tooLarge},
        StructuredCase{"ManySmallStrings", "{\"a\":[" + repeated("\"x\"", 20000) + "]}", tooLarge},
        StructuredCase{"ManyLargeStrings",
                       "{\"a\":[" + repeated("\"" + std::string(5000, 'y') + "\"", 2000) + "]}", tooLarge},
        StructuredCase{"ManyFractions", "{\"a\":[" + repeated("-1.5e3", 20000) + "]}", tooLarge},
        // A top-level array stays what any array is: not an object (status 500).
        StructuredCase{"TopLevelArray", "[" + zeros + "]",
                       Outcome{"Bad cast exception", conversionMessage(typeid(Poco::JSON::Array::Ptr))}},
        // Malformed, too deep or out of range after many values: the error of the text itself.
        StructuredCase{
            "DeepNesting", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}", {}},
        StructuredCase{"GarbageAfterManyValues", "{\"a\":[" + zeros + "] x}", {}},
        StructuredCase{"UnterminatedAfterManyValues", "{\"a\":[" + zeros, {}},
        StructuredCase{"BadValueAfterManyValues", "{\"a\":[" + zeros + ",tru]}", {}},
        StructuredCase{"BadStringAfterManyValues", "{\"a\":[" + zeros + ",\"\\x\"]}", {}},
        StructuredCase{"DuplicateMembersThenGarbage", manyMembers(20000) + " x", {}},
        StructuredCase{"NumberOutOfRangeAfterManyValues", "{\"a\":[" + zeros + ",1e99999]}",
                       Outcome{"Syntax error", "NUMBER_OUT_OF_RANGE"}},
        // The agent's own bodies, and a few members more than a page would add, are read as always.
        StructuredCase{"SmallObject", manyMembers(300), ok},
        StructuredCase{"BareLargeString", "\"" + std::string(100000, 'z') + "\"",
                       Outcome{"Bad cast exception", conversionMessage(typeid(std::string))}}),
    [](const testing::TestParamInfo<StructuredCase>& info) { return info.param.title; });

// Large strings are held apart wherever they stand; the members a route reads come out as sent (a long
// member name is none a route reads).
TEST(StructuredBody, LargeStringsAnywhereReadAsSent) {
    const std::string value(6000, 'V');
    const std::string name(6000, 'N');
    // The endings 1 and \n2 tell keyId and value apart, so swapped strings would be noticed; the
    // \n is sent as an escape and must arrive as a real line break. The two long names differ by
    // an x, which keeps the second from replacing the first.
    RequestBody body =
        parse("{\"certificate\":{\"keyId\":\"" + value + "1\",\"value\":\"" + value + "\\n2\"},\"" + name +
              "\":\"" + value + "\",\"pin\":\"1\",\"" + name + "x\":[\"" + value + "\"]}");
    const CertificateEntry entry = body.certificate(true);
    EXPECT_EQ(entry.keyId, value + "1");
    EXPECT_EQ(entry.value, value + "\n2");
    EXPECT_EQ(body.requiredText("pin"), "1");
    // keyId exists inside certificate alone, and the lookup must not descend into it.
    EXPECT_EQ(outcomeOf([&] { return body.requiredText("keyId"); }), emptyValue());
}

}  // namespace
}  // namespace DigitalSignature::Gui

/*
 * Checks how a certificate is turned into the JSON members shown to a client, and the helpers
 * beneath that: PEM wrapping, parsing and time conversion. Most description tests build a
 * certificate with one or two fields changed, send it through Base64 and the parser as describe()
 * does, and compare the resulting members. Times are also tested directly on hand-made ASN.1
 * values, which allows types that a certificate built here would not contain. The tables pair each
 * input with its exact expected result, so a change in order, cut or format shows up.
 */
#include "Crypto.h"
#include "Failures.h"
#include "card/CertificateDescription.h"
#include "common/Base64.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include <sstream>
#include <vector>

using namespace DigitalSignature::Gui;
using namespace DigitalSignature::Gui::Testing;

namespace {

// Starts from an empty object, so whatever a test finds in it was put there by
// describeCertificate.
Poco::JSON::Object describe(const CertificateFields& fields) {
    Poco::JSON::Object object;
    describeCertificate(*certificateFromBase64(base64Encode(makeCertificateDer(fields))), object);
    return object;
}

// Keeps the array's order, so comparing the result checks the sequence of the names as well as
// their presence.
std::vector<std::string> keyUsageOf(const Poco::JSON::Object& object) {
    std::vector<std::string> names;
    for (const auto& name : *object.getArray("keyUsage")) names.push_back(name.toString());
    return names;
}

// Copies one member into an object of its own and writes it without indentation. The comparison is
// thus with the JSON text a reader would get, such as {"validFrom":"2024-03-01T09:15:00Z"},
// whatever type the member is stored as.
std::string written(const Poco::JSON::Object& object, const std::string& key) {
    Poco::JSON::Object single;
    single.set(key, object.get(key));
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(single, out, 0);
    return out.str();
}

// A line break comes only between full lines: 64 characters give one line with no extra break, 65
// give 64 and 1, and 130 give 64, 64 and 2. Both markers bring their own CRLF, so an empty body
// leaves a blank line between them.
TEST(PemTest, WrapsAt64CharactersWithCrLf) {
    const std::string begin = "-----BEGIN CERTIFICATE-----\r\n";
    const std::string end = "\r\n-----END CERTIFICATE-----\r\n";
    const std::string a64(64, 'A');
    const struct {
        std::string base64;
        std::string body;
    } cases[] = {
        {"", ""},
        {"QUJD", "QUJD"},
        {a64, a64},
        {a64 + "B", a64 + "\r\nB"},
        {a64 + a64, a64 + "\r\n" + a64},
        {a64 + a64 + "CC", a64 + "\r\n" + a64 + "\r\nCC"},
    };
    // The length is enough to tell the cases apart in a failure message.
    for (const auto& c : cases) EXPECT_EQ(toPem(c.base64), begin + c.body + end) << c.base64.size();
}

TEST(CertificateParseTest, AcceptsCertificatesOnly) {
    const std::string der = makeCertificateDer({});
    EXPECT_NO_THROW(certificateFromBase64(base64Encode(der)));
    // The last text is valid Base64 of a real certificate cut in half, so it has a proper
    // beginning and must fail in the certificate parser, not in the decoding.
    for (const std::string& text : {std::string(""), std::string("bm90IGEgY2VydGlmaWNhdGU="),
                                    base64Encode(der.substr(0, der.size() / 2))}) {
        EXPECT_ANY_THROW(certificateFromBase64(text)) << text;
    }
}

// The two-digit UTCTime years pin the turn of the century: 68 is read as 2068 and 69 as 1969.
// GeneralizedTime carries four digits, so 1999 and 2050 are taken as written.
TEST(ToDateTimeTest, UtcAndGeneralizedTime) {
    const struct {
        int type;
        const char* text;
        const char* expected;
    } cases[] = {
        {V_ASN1_GENERALIZEDTIME, "20501231235959Z", "2050-12-31T23:59:59Z"},
        {V_ASN1_UTCTIME, "491231235959Z", "2049-12-31T23:59:59Z"},
        {V_ASN1_UTCTIME, "680101000000Z", "2068-01-01T00:00:00Z"},
        {V_ASN1_UTCTIME, "690101000000Z", "1969-01-01T00:00:00Z"},
        {V_ASN1_UTCTIME, "700101000000Z", "1970-01-01T00:00:00Z"},
        {V_ASN1_UTCTIME, "240301091500Z", "2024-03-01T09:15:00Z"},
        {V_ASN1_GENERALIZEDTIME, "19991231235959Z", "1999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        // Type and text are set separately, so OpenSSL does not check the one against the other
        // and each case decides which branch of toDateTime is taken.
        ASN1_TIME* time = ASN1_STRING_type_new(c.type);
        // A length of -1 makes OpenSSL measure the text up to its terminating zero.
        ASSERT_TRUE(ASN1_STRING_set(time, c.text, -1));
        EXPECT_EQ(Poco::DateTimeFormatter::format(toDateTime(time, "notBefore"), "%Y-%m-%dT%H:%M:%SZ"),
                  c.expected)
            << c.text;
        ASN1_TIME_free(time);
    }
}

// The text is a well-formed GeneralizedTime on purpose: only the OCTET STRING type can be the
// reason for the refusal.
TEST(ToDateTimeTest, OtherAsn1TypesAreNotImplemented) {
    ASN1_STRING* time = ASN1_STRING_type_new(V_ASN1_OCTET_STRING);
    ASN1_STRING_set(time, "20501231235959Z", -1);
    // The message names the field whose time it could not read.
    const struct {
        const char* field;
        const char* message;
    } cases[] = {
        {"notBefore", "Unsupported date/time format in notBefore"},
        {"notAfter", "Unsupported date/time format in notAfter"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorOf<Poco::NotImplementedException>([&] { toDateTime(time, c.field); }), c.message);
    }
    // Freed after the loop because both cases use the same value; a failed EXPECT does not leave
    // the test, so this line is still reached.
    ASN1_STRING_free(time);
}

// The order is that of the key usage bits, not of the request: "nonRepudiation,digitalSignature"
// still gives DIGITAL_SIGNATURE first. A missing extension restricts nothing and yields all nine
// names, while one that is present but unreadable yields none. DECIPHER_ONLY is the ninth bit and
// so lies in the second byte of the bit string, which gives it a case of its own.
TEST(DescribeCertificateTest, KeyUsageNamesInTheirOrder) {
    const std::vector<std::string> all = {"DIGITAL_SIGNATURE", "NON_REPUDIATION", "KEY_ENCIPHERMENT",
                                          "DATA_ENCIPHERMENT", "KEY_AGREEMENT",   "KEY_CERT_SIGN",
                                          "CRL_SIGN",          "ENCIPHER_ONLY",   "DECIPHER_ONLY"};
    const struct {
        const char* name;
        std::optional<std::string> keyUsage;
        std::optional<std::string> raw;
        std::vector<std::string> expected;
    } cases[] = {
        {"no extension", std::nullopt, std::nullopt, all},
        {"signature",
         "critical,nonRepudiation,digitalSignature",
         std::nullopt,
         {"DIGITAL_SIGNATURE", "NON_REPUDIATION"}},
        {"decipher only", "keyAgreement,decipherOnly", std::nullopt, {"KEY_AGREEMENT", "DECIPHER_ONLY"}},
        {"every bit",
         "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign,cRLSign,"
         "encipherOnly,decipherOnly",
         std::nullopt, all},
        {"unreadable extension", std::nullopt, std::string("\x02\x01\x05", 3), {}},
    };
    // Each case sets at most one of the two fields, so a certificate never carries two key usage
    // extensions.
    for (const auto& c : cases) {
        CertificateFields fields;
        fields.keyUsage = c.keyUsage;
        fields.rawKeyUsageDer = c.raw;
        EXPECT_EQ(keyUsageOf(describe(fields)), c.expected) << c.name;
    }
}

// The limit counts bytes: 300 characters of one byte each come back as 255. The eight bytes of
// "Ali\0Veli" end at the zero and give "Ali"; their length is passed explicitly because a string
// built from the literal alone would stop there too.
TEST(DescribeCertificateTest, NamesAreRawBytesCutAt255OrAZeroByte) {
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break, the "a" after \x87 would become part of the escape.
    const std::string turkish =
        "\xC3\x87"
        "a\xC4\x9F"
        "la I\xC5\x9F\xC4\xB1k";  // Çağla Işık
    const std::string longName(300, 'x');
    const struct {
        std::optional<std::string> commonName;
        std::optional<std::string> serialNumber;
        std::string expectedCommonName;
        std::string expectedSerial;
    } cases[] = {
        {turkish, std::string("TCKN12345678950"), turkish, "TCKN12345678950"},
        {longName, std::nullopt, longName.substr(0, 255), ""},
        {std::string("Ali\0Veli", 8), std::nullopt, "Ali", ""},
        {std::nullopt, std::string("98765"), "", "98765"},
    };
    for (const auto& c : cases) {
        CertificateFields fields;
        fields.commonName = c.commonName;
        fields.serialNumber = c.serialNumber;
        const auto object = describe(fields);
        EXPECT_EQ(object.getValue<std::string>("commonName"), c.expectedCommonName);
        // The member must exist even when the subject has no serialNumber, with "" as its value.
        // It is the subject's attribute, not the certificate's own serial number. ASSERT stops
        // here because reading a missing member would throw.
        ASSERT_TRUE(object.has("serial"));
        EXPECT_EQ(object.getValue<std::string>("serial"), c.expectedSerial);
    }
}

// The first case mixes both encodings, with a UTCTime start and a GeneralizedTime end; the second
// uses UTCTime twice. Either way the text has the same form, with a four-digit year and a trailing
// Z.
TEST(DescribeCertificateTest, ValidityIsWrittenAsIsoUtc) {
    const struct {
        const char* notBefore;
        const char* notAfter;
        const char* validFrom;
        const char* expiresOn;
    } cases[] = {
        {"240301091500Z", "20501231235959Z", R"({"validFrom":"2024-03-01T09:15:00Z"})",
         R"({"expiresOn":"2050-12-31T23:59:59Z"})"},
        {"700101000000Z", "491231235959Z", R"({"validFrom":"1970-01-01T00:00:00Z"})",
         R"({"expiresOn":"2049-12-31T23:59:59Z"})"},
    };
    for (const auto& c : cases) {
        CertificateFields fields;
        fields.notBefore = c.notBefore;
        fields.notAfter = c.notAfter;
        const auto object = describe(fields);
        EXPECT_EQ(written(object, "validFrom"), c.validFrom);
        EXPECT_EQ(written(object, "expiresOn"), c.expiresOn);
    }
}

// A default certificate has neither a serialNumber nor a key usage extension, yet all five members
// appear. The "value" set beforehand must survive, since describeCertificate adds to an object its
// caller has already begun to fill.
TEST(DescribeCertificateTest, AddsExactlyItsFiveMembers) {
    Poco::JSON::Object object;
    object.set("value", "kept");
    describeCertificate(*certificateFromBase64(base64Encode(makeCertificateDer({}))), object);
    std::vector<std::string> names;
    // A Poco object keeps its members sorted by name unless told to preserve insertion order, so
    // the expected list is alphabetical.
    object.getNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"commonName", "expiresOn", "keyUsage", "serial", "validFrom",
                                               "value"}));
    EXPECT_EQ(object.getValue<std::string>("value"), "kept");
}

}  // namespace

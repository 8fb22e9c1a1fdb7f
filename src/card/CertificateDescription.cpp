/*
 * Turns a Base64 certificate into a parsed object and writes its main fields into a JSON object.
 * The Base64 text is first wrapped as PEM, the form the certificate's stream constructor reads.
 * The description then takes names through Poco, and key usage and dates straight from OpenSSL. A
 * date that cannot be converted throws after the usages and names are already set, so the object
 * is then left partly filled.
 */
#include "card/CertificateDescription.h"

#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <sstream>

namespace DigitalSignature::Gui {

namespace {

struct KeyUsageName {
    uint32_t mask;
    const char* name;
};

// In the order callers see them.
constexpr KeyUsageName keyUsageNames[] = {
    {KU_DIGITAL_SIGNATURE, "DIGITAL_SIGNATURE"},
    {KU_NON_REPUDIATION, "NON_REPUDIATION"},
    {KU_KEY_ENCIPHERMENT, "KEY_ENCIPHERMENT"},
    {KU_DATA_ENCIPHERMENT, "DATA_ENCIPHERMENT"},
    {KU_KEY_AGREEMENT, "KEY_AGREEMENT"},
    {KU_KEY_CERT_SIGN, "KEY_CERT_SIGN"},
    {KU_CRL_SIGN, "CRL_SIGN"},
    {KU_ENCIPHER_ONLY, "ENCIPHER_ONLY"},
    {KU_DECIPHER_ONLY, "DECIPHER_ONLY"},
};

constexpr std::size_t pemLineLength = 64;

}  // namespace

// The break goes before each line but the first, and the footer brings its own: 100 characters
// give lines of 64 and 36. The input must hold no line breaks, since they would be counted as
// characters.
std::string toPem(const std::string& base64) {
    std::string pem = "-----BEGIN CERTIFICATE-----\r\n";
    for (std::size_t offset = 0; offset < base64.size(); offset += pemLineLength) {
        if (offset > 0) pem += "\r\n";
        pem += base64.substr(offset, pemLineLength);
    }
    pem += "\r\n-----END CERTIFICATE-----\r\n";
    return pem;
}

std::shared_ptr<Poco::Crypto::X509Certificate> certificateFromBase64(const std::string& base64) {
    std::istringstream pem(toPem(base64));
    return std::make_shared<Poco::Crypto::X509Certificate>(pem);
}

Poco::DateTime toDateTime(const ASN1_TIME* time, const char* field) {
    const auto* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    std::string text(bytes, static_cast<std::size_t>(ASN1_STRING_length(time)));
    // Without a zero byte find() yields npos, which erase() would reject with out_of_range; min()
    // turns it into an erase at the end, which removes nothing.
    text.erase(std::min(text.find('\0'), text.size()));
    int timeZoneDifferential = 0;
    // The clock time written in the certificate is taken as UTC; the differential is dropped.
    switch (ASN1_STRING_type(time)) {
        case V_ASN1_UTCTIME:
            return Poco::DateTimeParser::parse("%y%m%d%H%M%S%Z", text, timeZoneDifferential);
        case V_ASN1_GENERALIZEDTIME:
            return Poco::DateTimeParser::parse("%Y%m%d%H%M%S%Z", text, timeZoneDifferential);
        default:
            throw Poco::NotImplementedException(std::string("Unsupported date/time format in ") + field);
    }
}

void describeCertificate(const Poco::Crypto::X509Certificate& certificate, Poco::JSON::Object& object) {
    // OpenSSL caches the decoded extensions in the certificate, hence the non-const handle.
    X509* x509 = const_cast<X509*>(certificate.certificate());

    // OpenSSL returns all bits set when the certificate has no key usage extension, so every name
    // is then listed. With the extension, 0xC0 gives DIGITAL_SIGNATURE (0x80) and NON_REPUDIATION
    // (0x40).
    const uint32_t keyUsage = X509_get_key_usage(x509);
    Poco::JSON::Array::Ptr keyUsages = new Poco::JSON::Array;
    for (const auto& usage : keyUsageNames) {
        if (keyUsage & usage.mask) keyUsages->add(std::string(usage.name));
    }
    object.set("keyUsage", keyUsages);

    // Raw entry bytes, at most 255 and up to the first zero byte; empty without such an entry.
    object.set("commonName", certificate.subjectName(Poco::Crypto::X509Certificate::NID_COMMON_NAME));
    object.set("serial", certificate.subjectName(Poco::Crypto::X509Certificate::NID_SERIAL_NUMBER));

    object.set("validFrom", toDateTime(X509_get0_notBefore(x509), "notBefore"));
    object.set("expiresOn", toDateTime(X509_get0_notAfter(x509), "notAfter"));
}

}  // namespace DigitalSignature::Gui

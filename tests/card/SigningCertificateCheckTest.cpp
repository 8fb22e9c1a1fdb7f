// The certificate checked before any PIN is tried: its validity period at the given moment and its key
// usage, when it has one, decide; a certificate without key usage may sign.

#include "card/SigningCertificateCheck.h"

#include "Crypto.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

namespace DigitalSignature::Gui {
namespace {

using Testing::CertificateFields;
using Testing::makeCertificateDer;

// Turns the outcome into text that can be compared: empty for an accepted certificate, otherwise
// the code carried by the exception. An exception that is not a runtime_error passes through and
// fails the test.
std::string refusal(const std::string& der, std::time_t now) {
    try {
        refuseUnfitSigningCertificate(der, now);
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// 2026-06-01T00:00:00Z.
constexpr std::time_t now = 1780272000;

// The times are ASN.1 texts. Twelve digits are a UTCTime with a two-digit year, so 260531235959Z
// is one second before `now`; fourteen digits are a GeneralizedTime.
CertificateFields period(const char* notBefore, const char* notAfter) {
    CertificateFields fields;
    fields.notBefore = notBefore;
    fields.notAfter = notAfter;
    return fields;
}

// The period keeps its defaults, which have to include `now`; otherwise the period would be
// refused before the key usage is looked at.
CertificateFields usage(const char* keyUsage) {
    CertificateFields fields;
    fields.keyUsage = keyUsage;
    return fields;
}

// The cases one second either side of `now` pin down the limits, and the start itself counts as
// valid. For key usage, one of digitalSignature and nonRepudiation is enough, whatever other bits
// are set beside it.
TEST(SigningCertificateCheck, PeriodAndKeyUsageDecide) {
    const struct {
        const char* name;
        CertificateFields fields;
        const char* code;
    } cases[] = {
        {"valid, no key usage", {}, ""},
        {"expired in 2021", period("190101000000Z", "211231235959Z"), certificateExpiredCode},
        {"expired a second ago", period("190101000000Z", "260531235959Z"), certificateExpiredCode},
        {"ends a second from now", period("190101000000Z", "260601000001Z"), ""},
        {"not yet valid", period("260601000001Z", "300101000000Z"), certificateNotYetValidCode},
        {"valid from this very second", period("260601000000Z", "300101000000Z"), ""},
        {"GeneralizedTime period, expired", period("19500101000000Z", "20251231235959Z"),
         certificateExpiredCode},
        {"digitalSignature", usage("critical,digitalSignature"), ""},
        {"nonRepudiation alone", usage("critical,nonRepudiation"), ""},
        {"both signing bits and more", usage("digitalSignature,nonRepudiation,keyEncipherment"), ""},
        {"encipherment only", usage("critical,keyEncipherment,dataEncipherment"),
         certificateNotForSigningCode},
        {"certificate signing only", usage("keyCertSign,cRLSign"), certificateNotForSigningCode},
        {"key agreement only", usage("keyAgreement"), certificateNotForSigningCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted certificate has the empty code, so one comparison serves both outcomes.
        EXPECT_EQ(refusal(makeCertificateDer(c.fields), now), c.code);
    }
}

TEST(SigningCertificateCheck, PeriodIsJudgedBeforeKeyUsage) {
    // This certificate is unfit on both counts, so the code that comes back shows which check runs
    // first.
    CertificateFields fields = period("190101000000Z", "211231235959Z");
    fields.keyUsage = "keyEncipherment";
    EXPECT_EQ(refusal(makeCertificateDer(fields), now), certificateExpiredCode);
}

// Bytes that are no certificate are for the checks that need one (they refuse them with their own code).
TEST(SigningCertificateCheck, NoCertificateIsNotJudged) {
    // The last value is well-formed DER, a SEQUENCE of five bytes holding the INTEGER 1, so being
    // readable as DER is not enough to be judged as a certificate.
    for (const std::string& bytes :
         {std::string(), std::string("cert"), std::string("\x30\x03\x02\x01\x01", 5)}) {
        EXPECT_EQ(refusal(bytes, now), "");
    }
}

}  // namespace
}  // namespace DigitalSignature::Gui

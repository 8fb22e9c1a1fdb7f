/*
 * Checks how parseValidationReport reads the helper's tab-separated report: which texts it
 * accepts, which it refuses as a whole, and what ends up in the findings. Small builders put
 * together the header line, finding lines and base64 entries. The table of ReportCase rows goes
 * through readOrError, which turns a result or a std::runtime_error into one string to compare.
 * The two tests at the end call the parser directly and compare single fields, since a count of
 * findings cannot show what was read.
 */
#include "Failures.h"
#include "common/Base64.h"
#include "signing/ValidationReport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace DigitalSignature::Gui;
using Testing::outcomeOf;

namespace {

// The version line must match exactly: the cases below refuse a 2 in place of the 1, and a
// carriage return before the line feed.
const std::string header = "VARNO-VALIDATION 1\n";
// Nine tab-separated fields: status, reason, certificate, signing time, index of the
// counter-signed finding, three flags and the signed elements. A lone "-" means that the field has
// no value.
const std::string fine = "valid\t-\tTUlJ\t2026-03-01T10:00:00Z\t-\ttrue\ttrue\tfalse\t-\n";

// A line whose signedElements field is `elements`.
std::string withElements(const std::string& elements) {
    // The ninth field is present even when `elements` has no text, which is accepted as a list
    // without entries.
    return header + "valid\t-\tTUlJ\t-\t-\tfalse\t-\t-\t" + elements + "\n";
}

// One signedElements entry of the three texts, as the helper writes it.
std::string entry(const std::string& id, const std::string& element, const std::string& path) {
    // The base64 alphabet has no dot, comma, tab or line feed, so the separators stay unambiguous
    // whatever bytes the three texts hold.
    return base64Encode(id) + "." + base64Encode(element) + "." + base64Encode(path);
}

// count entries, separated by commas.
std::string entries(std::size_t count) {
    // entries(3) joins the ids k0, k1 and k2, with a comma before the second and the third but
    // none before the first.
    std::string all;
    for (std::size_t i = 0; i < count; ++i) all += (i ? "," : "") + entry("k" + std::to_string(i), "a", "/a");
    return all;
}

// "ok N" with the number of findings, or the error code.
std::string readOrError(const std::string& report) {
    return outcomeOf<std::runtime_error>(
        [&] { return "ok " + std::to_string(parseValidationReport(report).size()); });
}

struct ReportCase {
    // GoogleTest appends the title to the test's name, so titles must be unique within the table
    // and hold only letters, digits and underscores.
    const char* title;
    std::string report;
    std::string expected;
};

class ValidationReportForm : public testing::TestWithParam<ReportCase> {};

TEST_P(ValidationReportForm, IsReadOrRefused) {
    EXPECT_EQ(readOrError(GetParam().report), GetParam().expected);
}

// Several rows sit on a boundary: 64 signed elements pass and 65 do not; seven or ten fields fail
// where eight or nine pass. A counter-signature index counts from 0 and must be below the line's
// own: the second finding may name 0 but not 2, and the first may not name itself. One bad line
// refuses the whole report, so a good line ahead of it yields no finding.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidationReportForm,
    testing::Values(
        ReportCase{"HeaderAlone", header, "ok 0"},
        ReportCase{"TwoFindings", header + fine + "invalid\tDOCUMENT_CHANGED\t-\t-\t0\t-\t-\t-\n", "ok 2"},
        ReportCase{"Empty", "", "VALIDATION_ERROR"},
        ReportCase{"OlderHelpersCertificateLines", "TUlJ\n", "VALIDATION_ERROR"},
        ReportCase{"OtherVersion", "VARNO-VALIDATION 2\n", "VALIDATION_ERROR"},
        ReportCase{"HeaderWithCarriageReturn", "VARNO-VALIDATION 1\r\n", "VALIDATION_ERROR"},
        ReportCase{"LastLineUnended", header + fine.substr(0, fine.size() - 1), "VALIDATION_ERROR"},
        ReportCase{"EmptyLine", header + "\n", "VALIDATION_ERROR"},
        ReportCase{"SevenFields", header + "valid\t-\tTUlJ\t-\t-\t-\t-\n", "VALIDATION_ERROR"},
        ReportCase{"EightFieldsOfTheHelperBeforeSignedElements", header + "valid\t-\tTUlJ\t-\t-\t-\t-\t-\n",
                   "ok 1"},
        ReportCase{"TenFields", header + "valid\t-\tTUlJ\t-\t-\t-\t-\t-\t-\t-\n", "VALIDATION_ERROR"},
        ReportCase{"NoSignedElements", withElements(""), "ok 1"},
        ReportCase{"SignedElementsAtTheirLimit", withElements(entries(64)), "ok 1"},
        ReportCase{"SignedElementsOverTheirLimit", withElements(entries(65)), "VALIDATION_ERROR"},
        ReportCase{"SignedElementOfTwoParts", withElements("YQ==.YQ=="), "VALIDATION_ERROR"},
        ReportCase{"SignedElementOfFourParts", withElements("YQ==.YQ==.YQ==.YQ=="), "VALIDATION_ERROR"},
        ReportCase{"SignedElementNotBase64", withElements("YQ==.Y Q=.YQ=="), "VALIDATION_ERROR"},
        ReportCase{"SignedElementUnpadded", withElements("YQ.YQ==.YQ=="), "VALIDATION_ERROR"},
        ReportCase{"SignedElementsEmptyEntry", withElements(entries(1) + ",," + entries(1)),
                   "VALIDATION_ERROR"},
        ReportCase{"SignedElementsTrailingComma", withElements(entries(1) + ","), "VALIDATION_ERROR"},
        ReportCase{"SignedElementNotUtf8", withElements(entry("k\xff", "a", "/a")), "VALIDATION_ERROR"},
        ReportCase{"SignedElementLongerThanTheHelperWrites",
                   withElements(entry("k", "a", std::string(3 * 1024 + 1, 'a'))), "VALIDATION_ERROR"},
        ReportCase{"UnknownStatus", header + "trusted\t-\tTUlJ\t-\t-\t-\t-\t-\n", "VALIDATION_ERROR"},
        ReportCase{"ValidWithReason", header + "valid\tDOCUMENT_CHANGED\tTUlJ\t-\t-\t-\t-\t-\n",
                   "VALIDATION_ERROR"},
        ReportCase{"ValidWithoutCertificate", header + "valid\t-\t-\t-\t-\t-\t-\t-\n", "VALIDATION_ERROR"},
        ReportCase{"InvalidWithoutReason", header + "invalid\t-\t-\t-\t-\t-\t-\t-\n", "VALIDATION_ERROR"},
        ReportCase{"ReasonInLowerCase", header + "invalid\tchanged\t-\t-\t-\t-\t-\t-\n", "VALIDATION_ERROR"},
        ReportCase{"ReasonWithMarkup", header + "invalid\tA<b>\t-\t-\t-\t-\t-\t-\n", "VALIDATION_ERROR"},
        ReportCase{"CertificateNotBase64", header + "valid\t-\tTU l\t-\t-\t-\t-\t-\n", "VALIDATION_ERROR"},
        ReportCase{"CertificatePaddingInside", header + "valid\t-\tT=lJ\t-\t-\t-\t-\t-\n",
                   "VALIDATION_ERROR"},
        ReportCase{"TimeWithOffset", header + "valid\t-\tTUlJ\t2026-03-01T10:00:00+03:00\t-\t-\t-\t-\n",
                   "VALIDATION_ERROR"},
        ReportCase{"CounterSignatureOfItself", header + "valid\t-\tTUlJ\t-\t0\t-\t-\t-\n",
                   "VALIDATION_ERROR"},
        ReportCase{"CounterSignatureOfALaterOne", header + fine + "valid\t-\tTUlJ\t-\t2\t-\t-\t-\n",
                   "VALIDATION_ERROR"},
        ReportCase{"IndexWithLeadingZero", header + fine + "valid\t-\tTUlJ\t-\t00\t-\t-\t-\n",
                   "VALIDATION_ERROR"},
        ReportCase{"FlagNeitherTrueNorFalse", header + "valid\t-\tTUlJ\t-\t-\tyes\t-\t-\n",
                   "VALIDATION_ERROR"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.title; });

TEST(ValidationReport, FieldsAreReadAsWritten) {
    // The second line has only eight fields, and its counter-signature index 0 points at the first
    // finding.
    const auto findings =
        parseValidationReport(header + fine + "indeterminate\tUNSUPPORTED_ALGORITHM\t-\t-\t0\tfalse\t-\t-\n");
    // Fatal on a mismatch, because the indexing below would read past the end of a shorter list.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].status, "valid");
    // Text fields have no separate missing state: "-" comes out as an empty string.
    EXPECT_EQ(findings[0].reason, "");
    EXPECT_EQ(findings[0].certificate, "TUlJ");
    EXPECT_EQ(findings[0].signingTime, "2026-03-01T10:00:00Z");
    EXPECT_FALSE(findings[0].counterSignatureOf.has_value());
    // Comparing with a filled optional keeps a missing flag apart from one that was read as false.
    EXPECT_EQ(findings[0].coversWholeDocument, std::optional<bool>(true));
    EXPECT_EQ(findings[0].certificateValidAtSigningTime, std::optional<bool>(true));
    EXPECT_EQ(findings[0].keyUsageAllowsSigning, std::optional<bool>(false));
    EXPECT_EQ(findings[1].status, "indeterminate");
    EXPECT_EQ(findings[1].reason, "UNSUPPORTED_ALGORITHM");
    EXPECT_EQ(findings[1].certificate, "");
    EXPECT_EQ(findings[1].counterSignatureOf, std::optional<std::size_t>(0));
    EXPECT_EQ(findings[1].coversWholeDocument, std::optional<bool>(false));
    EXPECT_FALSE(findings[1].certificateValidAtSigningTime.has_value());
    EXPECT_FALSE(findings[0].signedElements.has_value());
}

// Ids and paths are the document's own text: tabs, line feeds, dots, commas and markup come through
// as they were, without breaking the line into fields or entries.
TEST(ValidationReport, SignedElementsAreReadAsWritten) {
    const std::string hostile = "k\t1\n\r.,-<b>\"İ\"";
    const auto findings = parseValidationReport(
        withElements(entry(hostile, "cac:Item", "/Invoice/cac:Item[2]") + "," + entry("k2", "a", "")) +
        "invalid\tDOCUMENT_CHANGED\t-\t-\t-\t-\t-\t-\t\n");
    ASSERT_EQ(findings.size(), 2u);
    // The dereferences below are undefined on an empty optional, so the test has to stop here if
    // the list is missing.
    ASSERT_TRUE(findings[0].signedElements.has_value());
    ASSERT_EQ(findings[0].signedElements->size(), 2u);
    EXPECT_EQ((*findings[0].signedElements)[0].id, hostile);
    EXPECT_EQ((*findings[0].signedElements)[0].element, "cac:Item");
    EXPECT_EQ((*findings[0].signedElements)[0].path, "/Invoice/cac:Item[2]");
    EXPECT_EQ((*findings[0].signedElements)[1].id, "k2");
    EXPECT_EQ((*findings[0].signedElements)[1].path, "");
    // This line was written with nothing after its last tab: the list is there without entries,
    // unlike the missing list that "-" gives.
    ASSERT_TRUE(findings[1].signedElements.has_value());
    EXPECT_TRUE(findings[1].signedElements->empty());
}

}  // namespace

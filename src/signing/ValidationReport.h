#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

// One signature of a validated document, as the Java helper found it.
struct SignatureFinding {
    std::string status;       // "valid", "invalid" or "indeterminate"
    std::string reason;       // a code of capitals and underscores; empty when valid
    std::string certificate;  // Base64 DER; empty when none could be read
    std::string signingTime;  // the claimed time, UTC, "yyyy-mm-ddThh:mm:ssZ"; empty when absent
    std::optional<std::size_t> counterSignatureOf;  // index of an earlier finding
    std::optional<bool> coversWholeDocument;        // PDF only
    std::optional<bool> certificateValidAtSigningTime;
    std::optional<bool> keyUsageAllowsSigning;
};

// Reads the result file of the helper's "validate" command: the line "VARNO-VALIDATION 1", then one
// line per signature with eight tab-separated fields ("-" for an absent one), every line ended by a
// line feed. Anything else, a field out of its form included, fails with VALIDATION_ERROR: a helper
// from another release is refused rather than misread.
std::vector<SignatureFinding> parseValidationReport(const std::string& text);

}  // namespace DigitalSignature::Gui

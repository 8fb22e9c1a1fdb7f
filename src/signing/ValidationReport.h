#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

// An element an XML signature's reference names by Id, and where it really is in the document. All
// three are the document's own text (UTF-8, shortened by the helper, which marks a cut with "…").
struct SignedElement {
    std::string id;
    std::string element;  // the qualified name as written, "cac:Item"
    std::string path;     // "/Invoice/cac:Item[2]": the position among same-named siblings, when several
};

// One signature of a validated document, as the Java helper found it.
struct SignatureFinding {
    std::string status;       // "valid", "invalid" or "indeterminate"
    std::string reason;       // a code of capitals and underscores; empty when valid
    std::string certificate;  // Base64 DER; empty when none could be read
    std::string signingTime;  // the claimed time, UTC, "yyyy-mm-ddThh:mm:ssZ"; empty when absent
    std::optional<std::size_t> counterSignatureOf;  // index of an earlier finding
    // PDF: the signed byte range reaches the end of the file; XML: a reference covers the document
    // element (the whole document without the signature).
    std::optional<bool> coversWholeDocument;
    std::optional<bool> certificateValidAtSigningTime;
    std::optional<bool> keyUsageAllowsSigning;
    // XML only: what the references name by Id, the signature's own SignedProperties left out.
    std::optional<std::vector<SignedElement>> signedElements;
};

// Reads the result file of the helper's "validate" command: the line "VARNO-VALIDATION 1", then one
// line per signature with nine tab-separated fields ("-" for an absent one), every line ended by a
// line feed. A line of eight fields (the helper before signedElements) reads as having none.
// Anything else, a field out of its form included, fails with VALIDATION_ERROR: a helper from
// another release is refused rather than misread.
std::vector<SignatureFinding> parseValidationReport(const std::string& text);

}  // namespace DigitalSignature::Gui

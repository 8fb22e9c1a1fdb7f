/*
 * Turns the helper's text report into findings, refusing the whole report at the first deviation,
 * so a caller gets either every finding or an exception. Control runs from the header line to one
 * call per line, which splits the line at tabs and hands each field to a small parser for its
 * form. Splitting works on views into the caller's text; whatever goes into a finding is copied or
 * decoded first. Lines must be read in order, because a counter-signature may only point at a
 * finding already read.
 */
#include "signing/ValidationReport.h"

#include "common/Base64.h"
#include "common/Utf8.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace DigitalSignature::Gui {

namespace {

constexpr std::string_view header = "VARNO-VALIDATION 1";
constexpr std::size_t fieldCount = 9;
// The helper before signedElements wrote eight fields.
constexpr std::size_t fieldCountWithoutSignedElements = 8;
constexpr std::size_t longestReason = 64;
// The helper's own bounds: 64 elements, texts of at most 1024 UTF-16 units (3 bytes each at most).
constexpr std::size_t mostSignedElements = 64;
constexpr std::size_t longestElementText = 3 * 1024;

// The single way out for bad input. Being noreturn, it lets flagOf end in a call to it without
// returning a value.
[[noreturn]] void malformed() {
    throw std::runtime_error("VALIDATION_ERROR");
}

// Absent is not the same as empty: for signed elements "-" gives no list at all, while an empty
// field gives a list without entries.
bool absent(std::string_view field) {
    return field == "-";
}

// Compared as plain ASCII ranges, so the locale has no say in what a report may contain.
bool isUpper(char c) {
    return c >= 'A' && c <= 'Z';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string reasonOf(std::string_view field) {
    // The empty test has to come first, since front() needs at least one character.
    if (field.empty() || field.size() > longestReason || !isUpper(field.front())) malformed();
    for (const char c : field) {
        if (!isUpper(c) && !isDigit(c) && c != '_') malformed();
    }
    return std::string(field);
}

// Standard Base64 with its padding, the empty text included.
void requireBase64(std::string_view field) {
    if (field.size() % 4 != 0) malformed();
    // Without '=' this is npos, so the loop below holds every character to the alphabet; after the
    // first '=' only further '=' may follow.
    const std::size_t padding = field.find_first_of('=');
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        const bool letter = isUpper(c) || (c >= 'a' && c <= 'z') || isDigit(c) || c == '+' || c == '/';
        if (i < padding ? !letter : c != '=') malformed();
    }
    // The min turns npos into a padding length of 0. "QQ==" has padding at 2 and length 2, which
    // passes; "Q===" has length 3 and fails.
    if (field.size() - std::min(padding, field.size()) > 2) malformed();
}

// Checks the form only and keeps the text in Base64; whether it holds a certificate is not looked
// at here.
std::string certificateOf(std::string_view field) {
    if (field.empty()) malformed();
    requireBase64(field);
    return std::string(field);
}

// One part of a signed element: Base64 of UTF-8 text the helper has already shortened.
std::string textOf(std::string_view field) {
    requireBase64(field);
    std::string text = base64Decode(std::string(field));
    if (text.size() > longestElementText || !isValidUtf8(text)) malformed();
    return text;
}

// Entries separated by commas (none: the empty field), each its Id, name and path separated by dots.
std::optional<std::vector<SignedElement>> signedElementsOf(std::string_view field) {
    if (absent(field)) return std::nullopt;
    std::vector<SignedElement> elements;
    // An empty field runs no round and yields the empty list.
    for (std::size_t start = 0; start < field.size();) {
        const std::size_t comma = std::min(field.find(',', start), field.size());
        const std::string_view entry = field.substr(start, comma - start);
        const std::size_t first = entry.find('.');
        // A missing first dot is carried over as npos, because npos + 1 would wrap to 0 and search
        // from the start.
        const std::size_t second = first == std::string_view::npos ? first : entry.find('.', first + 1);
        // Exactly two dots, and the count is tested before adding, so a 65th entry is refused.
        // Neither '.' nor ',' occurs in Base64, so splitting cannot cut a text: "YQ==.Yg==.Yw=="
        // gives "a", "b" and "c".
        if (second == std::string_view::npos || entry.find('.', second + 1) != std::string_view::npos ||
            elements.size() == mostSignedElements)
            malformed();
        elements.push_back({textOf(entry.substr(0, first)),
                            textOf(entry.substr(first + 1, second - first - 1)),
                            textOf(entry.substr(second + 1))});
        start = comma + 1;
        // After the last entry comma equals the field's size, so this test is false and start lies
        // past the end. A doubled comma fails earlier, as an entry without dots.
        if (comma + 1 == field.size()) malformed();  // a trailing comma
    }
    return elements;
}

// yyyy-mm-ddThh:mm:ssZ, the form the helper writes; the numbers are not range-checked beyond digits.
std::string timeOf(std::string_view field) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    // Equal lengths are what make field[i] valid in the loop.
    if (field.size() != shape.size()) malformed();
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isDigit(field[i]) : field[i] != shape[i]) malformed();
    }
    return std::string(field);
}

std::optional<bool> flagOf(std::string_view field) {
    if (absent(field)) return std::nullopt;
    if (field == "true") return true;
    if (field == "false") return false;
    malformed();
}

// An index below `limit`, in decimal without leading zeros.
std::optional<std::size_t> indexOf(std::string_view field, std::size_t limit) {
    if (absent(field)) return std::nullopt;
    // Nine digits stay below 2^32, so the sum cannot overflow. "0" passes, "07" does not.
    if (field.empty() || field.size() > 9 || (field.size() > 1 && field.front() == '0')) malformed();
    std::size_t value = 0;
    for (const char c : field) {
        if (!isDigit(c)) malformed();
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value >= limit) malformed();
    return value;
}

SignatureFinding findingOf(std::string_view line, std::size_t index) {
    std::array<std::string_view, fieldCount> fields;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        // Tested before the write, so a tenth field is refused instead of landing past the array.
        if (count == fieldCount) malformed();
        fields[count++] =
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (count != fieldCount && count != fieldCountWithoutSignedElements) malformed();

    SignatureFinding finding;
    finding.status = std::string(fields[0]);
    const bool valid = finding.status == "valid";
    if (!valid && finding.status != "invalid" && finding.status != "indeterminate") malformed();
    // A valid signature has no reason and always its certificate; a failed one always a reason.
    if (valid != absent(fields[1])) malformed();
    if (!valid) finding.reason = reasonOf(fields[1]);
    if (valid && absent(fields[2])) malformed();
    if (!absent(fields[2])) finding.certificate = certificateOf(fields[2]);
    if (!absent(fields[3])) finding.signingTime = timeOf(fields[3]);
    // The limit is this finding's own position: finding 2 may name 0 or 1, and the first can only
    // say "-". References therefore never form a cycle.
    finding.counterSignatureOf = indexOf(fields[4], index);
    finding.coversWholeDocument = flagOf(fields[5]);
    finding.certificateValidAtSigningTime = flagOf(fields[6]);
    finding.keyUsageAllowsSigning = flagOf(fields[7]);
    if (count == fieldCount) finding.signedElements = signedElementsOf(fields[8]);
    return finding;
}

}  // namespace

std::vector<SignatureFinding> parseValidationReport(const std::string& text) {
    const std::string_view all(text);
    // The line feed is part of the comparison, so a version such as "10" does not pass as "1". A
    // shorter text simply compares unequal.
    if (all.substr(0, header.size() + 1) != std::string(header) + "\n") malformed();
    std::vector<SignatureFinding> findings;
    for (std::size_t start = header.size() + 1; start < all.size();) {
        const std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) malformed();  // every line ends with a line feed
        // An empty line arrives as a single empty field and is refused for its field count.
        findings.push_back(findingOf(all.substr(start, end - start), findings.size()));
        start = end + 1;
    }
    return findings;
}

}  // namespace DigitalSignature::Gui

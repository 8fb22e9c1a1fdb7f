#include "signing/CmsSignatureValue.h"

#include <array>
#include <stdexcept>
#include <vector>

namespace DigitalSignature::Gui {

namespace {

constexpr unsigned char integerTag = 0x02;
constexpr unsigned char octetStringTag = 0x04;
constexpr unsigned char sequenceTag = 0x30;
constexpr unsigned char placeholderByte = 0x77;

[[noreturn]] void malformed() {
    throw std::runtime_error("SIGNATURE_ERROR");
}

std::size_t headerLength(std::size_t contentLength) {
    std::size_t octets = 0;
    for (std::size_t rest = contentLength; rest > 0; rest >>= 8) ++octets;
    return contentLength < 0x80 ? 2 : 2 + octets;
}

// Tag and length octets in DER: the short form below 128, else the fewest length octets.
std::string header(unsigned char tag, std::size_t contentLength) {
    std::string out(1, static_cast<char>(tag));
    if (contentLength < 0x80) {
        out += static_cast<char>(contentLength);
        return out;
    }
    std::string octets;
    for (std::size_t rest = contentLength; rest > 0; rest >>= 8)
        octets.insert(octets.begin(), static_cast<char>(rest & 0xFF));
    out += static_cast<char>(0x80 | octets.size());
    return out + octets;
}

// An unsigned big-endian number as the contents of a DER INTEGER.
std::string integerContent(const std::string& number) {
    std::size_t first = 0;
    while (first + 1 < number.size() && number[first] == '\0') ++first;
    std::string content = number.substr(first);
    if (static_cast<unsigned char>(content[0]) & 0x80) content.insert(content.begin(), '\0');
    return content;
}

struct Element {
    unsigned char tag;
    std::size_t start;
    std::size_t contentStart;
    std::size_t end;
};

// The element at `at`, which must end by `limit`. One-byte tags and definite lengths only, as DER has them
// in these structures.
Element elementAt(const std::string& der, std::size_t at, std::size_t limit) {
    if (limit - at < 2) malformed();
    const auto tag = static_cast<unsigned char>(der[at]);
    if ((tag & 0x1F) == 0x1F) malformed();
    const auto first = static_cast<unsigned char>(der[at + 1]);
    std::size_t position = at + 2;
    std::size_t length = first;
    if (first >= 0x80) {
        const std::size_t octets = first & 0x7F;
        if (octets == 0 || octets > 4 || limit - position < octets) malformed();
        length = 0;
        for (std::size_t i = 0; i < octets; ++i)
            length = length << 8 | static_cast<unsigned char>(der[position++]);
    }
    if (length > limit - position) malformed();
    return {tag, at, position, position + length};
}

}  // namespace

std::string ecdsaSignatureDer(const std::string& raw) {
    if (raw.empty() || raw.size() % 2 != 0) malformed();
    const std::size_t half = raw.size() / 2;
    const std::string r = integerContent(raw.substr(0, half));
    const std::string s = integerContent(raw.substr(half));
    const std::string integers = header(integerTag, r.size()) + r + header(integerTag, s.size()) + s;
    return header(sequenceTag, integers.size()) + integers;
}

std::size_t maximumEcdsaDerLength(std::size_t half) {
    const std::size_t integer = headerLength(half + 1) + half + 1;
    return headerLength(2 * integer) + 2 * integer;
}

std::string withCmsSignatureValue(const std::string& cms, std::size_t placeholderLength,
                                  const std::string& value) {
    // The chain from the outside in; the value's OCTET STRING is the last.
    static constexpr std::array<unsigned char, 6> chain{0x30, 0xA0, 0x30, 0x31, 0x30, octetStringTag};
    // What each enclosing element holds ahead of the next one in the chain.
    std::vector<std::string> before;
    std::size_t at = 0;
    for (std::size_t level = 0; level < chain.size(); ++level) {
        const Element element = elementAt(cms, at, cms.size());
        // Each one closes its parent, so each ends where the whole CMS does.
        if (element.tag != chain[level] || element.end != cms.size()) malformed();
        if (level + 1 == chain.size()) {
            if (element.end - element.contentStart != placeholderLength ||
                cms.find_first_not_of(static_cast<char>(placeholderByte), element.contentStart) !=
                    std::string::npos)
                malformed();
            break;
        }
        std::size_t child = element.contentStart;
        for (;;) {
            const Element next = elementAt(cms, child, element.end);
            if (next.end == element.end) break;
            child = next.end;
        }
        before.push_back(cms.substr(element.contentStart, child - element.contentStart));
        at = child;
    }
    std::string encoded = header(octetStringTag, value.size()) + value;
    for (std::size_t level = before.size(); level-- > 0;) {
        encoded = header(chain[level], before[level].size() + encoded.size()) + before[level] + encoded;
    }
    return encoded;
}

}  // namespace DigitalSignature::Gui

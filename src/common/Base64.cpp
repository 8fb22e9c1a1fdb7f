#include "common/Base64.h"

#include "app/errors/RestException.h"

#include <array>
#include <cstdint>
#include <cstring>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace DigitalSignature::Gui {

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int8_t skip = -2;
constexpr int8_t invalid = -1;

std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    table.fill(invalid);
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    for (unsigned char c : {' ', '\t', '\r', '\n'}) table[c] = skip;
    return table;
}

const std::array<int8_t, 256> decodeTable = makeDecodeTable();

// For the bulk of the input: each character's sextet already in its place within the three output
// bytes of its group, read as one little-endian word, so a group is four lookups, three ORs and one
// store. Anything but an alphabet character sets the top byte, which no group of valid ones reaches.
constexpr uint32_t notInAlphabet = 0x01000000;

std::array<std::array<uint32_t, 256>, 4> makePlacedTables() {
    std::array<std::array<uint32_t, 256>, 4> tables{};
    for (auto& table : tables) table.fill(notInAlphabet);
    for (uint32_t v = 0; v < 64; ++v) {
        const auto c = static_cast<unsigned char>(alphabet[v]);
        tables[0][c] = v << 2;
        tables[1][c] = v >> 4 | (v & 0xF) << 12;
        tables[2][c] = (v >> 2) << 8 | (v & 3) << 22;
        tables[3][c] = v << 16;
    }
    return tables;
}

const std::array<std::array<uint32_t, 256>, 4> placedTables = makePlacedTables();

// Two output characters for every 12-bit value: one lookup per half of a 3-byte group.
std::array<std::array<char, 2>, 4096> makePairTable() {
    std::array<std::array<char, 2>, 4096> table{};
    for (int i = 0; i < 4096; ++i) table[i] = {alphabet[i >> 6], alphabet[i & 63]};
    return table;
}

const std::array<std::array<char, 2>, 4096> pairTable = makePairTable();

// A buffer of `size` bytes for a result. A large one is offered transparent huge pages before its
// first touch: for a 100 MiB document the page faults of 4 KiB pages cost more than the conversion.
void sizeFor(std::string& out, size_t size) {
    out.reserve(size);
#ifdef __linux__
    constexpr uintptr_t hugePage = 2u << 20;
    if (size >= 2 * hugePage) {
        const auto begin = reinterpret_cast<uintptr_t>(out.data());
        const uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
        const uintptr_t last = (begin + size) & ~(hugePage - 1);
        // Only a hint: refused or unsupported, the buffer just keeps small pages.
        if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    out.resize(size);
}

[[noreturn]] void malformed() {
    throw RestException(400, "BASE64_ERROR");
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
    std::string out;
    base64EncodeAppend(bytes, out);
    return out;
}

void base64EncodeAppend(const std::string& bytes, std::string& out) {
    const size_t size = bytes.size();
    const size_t start = out.size();
    if (start == 0) {
        sizeFor(out, (size + 2) / 3 * 4);
    } else {
        out.resize(start + (size + 2) / 3 * 4);
    }
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data() + start;
    size_t i = 0;
    for (; i + 3 <= size; i += 3, o += 4) {
        const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
        std::memcpy(o, pairTable[group >> 12].data(), 2);
        std::memcpy(o + 2, pairTable[group & 0xFFF].data(), 2);
    }
    const size_t rest = size - i;
    if (rest > 0) {
        uint32_t group = uint32_t{in[i]} << 16;
        if (rest == 2) group |= uint32_t{in[i + 1]} << 8;
        o[0] = alphabet[group >> 18 & 63];
        o[1] = alphabet[group >> 12 & 63];
        o[2] = rest == 2 ? alphabet[group >> 6 & 63] : '=';
        o[3] = '=';
    }
}

namespace {

// Decodes n characters at in into out and returns the number of bytes written. Four characters give
// at most three bytes and every byte is written after the characters it comes from were read, so out
// may be in itself: the output never overtakes the input.
size_t decodeInto(const char* in, size_t n, char* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    const auto* const end = p + n;
    char* o = out;
    uint32_t group = 0;
    int count = 0;    // sextets in the current group
    int padding = 0;  // "=" seen so far; only whitespace and more "=" may follow
    while (p < end) {
        if (count == 0 && padding == 0) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            // Whole groups, written four bytes at a time (the fourth is the next group's first and is
            // written again). Kept 8 characters from the end, so the spare byte stays within the
            // output, and behind the input when decoding in place.
            while (end - p >= 8) {
                const uint32_t whole = placedTables[0][p[0]] | placedTables[1][p[1]] | placedTables[2][p[2]] |
                                       placedTables[3][p[3]];
                if (whole >= notInAlphabet) break;
                std::memcpy(o, &whole, 4);
                o += 3;
                p += 4;
            }
#endif
            // Whole groups of four alphabet characters, the bulk of any input, in one step each.
            while (end - p >= 4) {
                const int32_t a = decodeTable[p[0]];
                const int32_t b = decodeTable[p[1]];
                const int32_t c = decodeTable[p[2]];
                const int32_t d = decodeTable[p[3]];
                if ((a | b | c | d) < 0) break;
                const auto whole = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
                o[0] = static_cast<char>(whole >> 16 & 0xFF);
                o[1] = static_cast<char>(whole >> 8 & 0xFF);
                o[2] = static_cast<char>(whole & 0xFF);
                o += 3;
                p += 4;
            }
            if (p == end) break;
        }
        // One character at a time around whitespace, padding and anything malformed.
        const unsigned char ch = *p++;
        const int8_t value = decodeTable[ch];
        if (value == skip) continue;
        if (ch == '=') {
            // Padding may only complete a group of two or three sextets.
            if (count < 2 || count + padding >= 4) malformed();
            ++padding;
            continue;
        }
        if (value == invalid || padding > 0) malformed();
        group = group << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            o[0] = static_cast<char>(group >> 16 & 0xFF);
            o[1] = static_cast<char>(group >> 8 & 0xFF);
            o[2] = static_cast<char>(group & 0xFF);
            o += 3;
            group = 0;
            count = 0;
        }
    }
    if (padding > 0 && count + padding != 4) malformed();
    if (count == 1) malformed();
    if (count == 2) {
        *o++ = static_cast<char>(group >> 4 & 0xFF);
    } else if (count == 3) {
        *o++ = static_cast<char>(group >> 10 & 0xFF);
        *o++ = static_cast<char>(group >> 2 & 0xFF);
    }
    return static_cast<size_t>(o - out);
}

}  // namespace

std::string base64Decode(const std::string& text) {
    // Sized for the most the text can hold, cut to what was written at the end.
    std::string out;
    sizeFor(out, text.size() / 4 * 3 + 3);
    out.resize(decodeInto(text.data(), text.size(), out.data()));
    return out;
}

void base64DecodeInPlace(std::string& text) {
    text.resize(decodeInto(text.data(), text.size(), text.data()));
}

}  // namespace DigitalSignature::Gui

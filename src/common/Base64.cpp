#include "common/Base64.h"

#include "app/errors/RestException.h"

#include <array>
#include <cstdint>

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

[[noreturn]] void malformed() {
    throw RestException(400, "BASE64_ERROR");
}

}  // namespace

std::string base64Encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    const auto byteAt = [&bytes](size_t index) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[index]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t group = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += alphabet[group >> 6 & 63];
        out += alphabet[group & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t group = byteAt(i) << 16;
        if (rest == 2) group |= byteAt(i + 1) << 8;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += rest == 2 ? alphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

void base64DecodeInPlace(std::string& text) {
    // Four characters give at most three bytes, so the output never overtakes the input.
    size_t out = 0;
    const auto put = [&text, &out](uint32_t byte) { text[out++] = static_cast<char>(byte & 0xFF); };
    uint32_t group = 0;
    int count = 0;    // sextets in the current group
    int padding = 0;  // "=" seen so far; only whitespace and more "=" may follow
    for (size_t in = 0; in < text.size(); ++in) {
        const auto c = static_cast<unsigned char>(text[in]);
        const int8_t value = decodeTable[c];
        if (value == skip) continue;
        if (c == '=') {
            // Padding may only complete a group of two or three sextets.
            if (count < 2 || count + padding >= 4) malformed();
            ++padding;
            continue;
        }
        if (value == invalid || padding > 0) malformed();
        group = group << 6 | static_cast<uint32_t>(value);
        if (++count == 4) {
            put(group >> 16);
            put(group >> 8);
            put(group);
            group = 0;
            count = 0;
        }
    }
    if (padding > 0 && count + padding != 4) malformed();
    if (count == 1) malformed();
    if (count == 2) {
        put(group >> 4);
    } else if (count == 3) {
        put(group >> 10);
        put(group >> 2);
    }
    text.resize(out);
}

std::string base64Decode(const std::string& text) {
    std::string bytes = text;
    base64DecodeInPlace(bytes);
    return bytes;
}

}  // namespace DigitalSignature::Gui

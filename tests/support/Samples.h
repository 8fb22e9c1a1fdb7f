#pragma once

// Made-up document contents that the tests of several tiers need.

#include <cstddef>
#include <cstdint>
#include <string>

namespace DigitalSignature::Gui::Testing {

// Bytes that do not compress (an xorshift stream from `seed`): a zip of them is as large as they are.
inline std::string incompressibleBytes(std::size_t size, std::uint64_t seed = 88172645463325252u) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    return bytes;
}

// `count` copies of `item` joined by commas: the inside of a large JSON array.
inline std::string repeated(const std::string& item, std::size_t count) {
    std::string text;
    text.reserve(count * (item.size() + 1));
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += item;
    }
    return text;
}

}  // namespace DigitalSignature::Gui::Testing

#pragma once

#include <cstddef>
#include <string>

namespace DigitalSignature::Gui {

// Overwrites every byte the text holds, its spare capacity included (what a shorter value or a move
// left there), before it is let go, so that a PIN does not stay in freed memory. The text is empty
// afterwards.
inline void wipe(std::string& text) noexcept {
    text.resize(text.capacity());
    // Through a volatile pointer, so that the stores are not dropped as dead before the release.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
    text.clear();
}

}  // namespace DigitalSignature::Gui

#pragma once

#include <cstddef>

namespace DigitalSignature::Gui {

// A PNG file compiled into the program (generated at build time from scripts/make-artwork.py).
struct EmbeddedImage {
    const unsigned char* data;
    std::size_t size;
};

// 413 x 162 with an alpha channel.
extern const EmbeddedImage logoImage;
// The application icon in 16, 32, 48, 64 and 128 pixels, smallest first.
extern const EmbeddedImage iconImages[];
extern const std::size_t iconImageCount;

}  // namespace DigitalSignature::Gui

#include "common/PinEntry.h"

namespace DigitalSignature::Gui {

void wipe(std::string& text) noexcept {
    // Through a volatile pointer, so that the stores are not dropped as dead before the release.
    volatile char* bytes = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
    text.clear();
}

}  // namespace DigitalSignature::Gui

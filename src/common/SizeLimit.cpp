#include "common/SizeLimit.h"

#include <algorithm>
#include <atomic>

namespace DigitalSignature::Gui {

namespace {
std::atomic<std::size_t> limitInForce{documentSizeLimit};
}

std::size_t maximumDocumentSize() {
    return limitInForce.load(std::memory_order_relaxed);
}

void setMaximumDocumentSize(std::size_t bytes) {
    limitInForce.store(bytes == 0 ? documentSizeLimit : bytes, std::memory_order_relaxed);
}

void reserveWithinLimit(std::string& text, std::size_t needed) {
    if (needed <= text.capacity()) return;
    const std::size_t limit = std::max(maximumDocumentSize(), needed);
    std::size_t grown = std::max(needed, text.capacity() * 2);
    // Past half the limit the next step goes to the limit itself: a text close to the limit is then
    // never copied into a buffer of twice its size.
    if (grown > limit / 2) grown = limit;
    text.reserve(grown);
}

}  // namespace DigitalSignature::Gui

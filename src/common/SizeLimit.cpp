#include "common/SizeLimit.h"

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

}  // namespace DigitalSignature::Gui

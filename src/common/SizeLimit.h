#pragma once

#include <cstddef>

namespace DigitalSignature::Gui {

// The most the agent holds of what a caller sends: a request body, and the content of a zip entry.
constexpr std::size_t documentSizeLimit = std::size_t{256} * 1024 * 1024;

// The limit in force: documentSizeLimit unless a test has set a smaller one.
std::size_t maximumDocumentSize();
// For tests only, so that the limit can be shown with small fixtures; 0 restores documentSizeLimit.
void setMaximumDocumentSize(std::size_t bytes);

}  // namespace DigitalSignature::Gui

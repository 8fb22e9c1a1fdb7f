#pragma once

#include <cstddef>
#include <string>

namespace DigitalSignature::Gui {

// The most the agent holds of what a caller sends: a request body, and the content of a zip entry
// (docs/security.md).
constexpr std::size_t documentSizeLimit = std::size_t{256} * 1024 * 1024;

// The limit in force: documentSizeLimit unless a test has set a smaller one.
std::size_t maximumDocumentSize();
// For tests only, so that the limit can be shown with small fixtures; 0 restores documentSizeLimit.
void setMaximumDocumentSize(std::size_t bytes);

// Makes room for `needed` bytes in a text that is filled piece by piece, growing geometrically like
// the string itself would, but never past the limit: a text held at the limit is not doubled.
void reserveWithinLimit(std::string& text, std::size_t needed);

}  // namespace DigitalSignature::Gui

#pragma once

#include <string>

namespace DigitalSignature::Gui {

// Standard alphabet (RFC 4648) with "=" padding and no line breaks.
std::string base64Encode(const std::string& bytes);
// The same, written after what `out` already holds: an answer is built around its document in one buffer.
void base64EncodeAppend(const std::string& bytes, std::string& out);

// Skips spaces, tabs, CR and LF and accepts input with or without padding. Anything else that is
// not Base64 throws RestException(400, "BASE64_ERROR"): a document is never silently truncated.
std::string base64Decode(const std::string& text);
// The same, decoding into the text's own storage: a large document is never held twice.
void base64DecodeInPlace(std::string& text);

}  // namespace DigitalSignature::Gui

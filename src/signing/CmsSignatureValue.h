#pragma once

#include <cstddef>
#include <string>

namespace DigitalSignature::Gui {

// The card's ECDSA signature, r followed by s in two halves of one length, as the DER ECDSA-Sig-Value
// (SEQUENCE of two INTEGERs, each in its shortest form, with a zero byte ahead of a high first bit) that
// a CMS SignerInfo holds. An empty or odd-length signature raises SIGNATURE_ERROR.
std::string ecdsaSignatureDer(const std::string& raw);

// Length of the longest DER ECDSA-Sig-Value whose r and s take `half` bytes each: the helper reserves
// this much for the value in the CMS it prepares.
std::size_t maximumEcdsaDerLength(std::size_t half);

// The helper's CMS (ContentInfo, [0], SignedData, SET OF SignerInfo, SignerInfo, OCTET STRING: each the
// last element of the one before) with the OCTET STRING's content, `placeholderLength` bytes 0x77, replaced
// by `value`, and every enclosing length written again in DER. Any other shape: SIGNATURE_ERROR.
std::string withCmsSignatureValue(const std::string& cms, std::size_t placeholderLength,
                                  const std::string& value);

}  // namespace DigitalSignature::Gui

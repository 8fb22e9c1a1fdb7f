#pragma once

#include "card/Pkcs11Library.h"

#include <string>

namespace DigitalSignature::Gui {

// Has the card hash and sign the data with the key; the key type alone chooses the algorithm:
// RSA gets SHA-256 with PKCS #1 v1.5, EC gets SHA-384 with ECDSA (r followed by s). Any other key type
// raises UNSUPPORTED_KEY_TYPE. `afterSignInit` runs between C_SignInit and C_Sign.
std::string signWithCard(Pkcs11Library& library, CK_SESSION_HANDLE session, const FoundKey& key,
                         const std::string& data,
                         const Pkcs11Library::AfterSignInit& afterSignInit = nullptr);

// Overwrites the first run of "7" as long as the hexadecimal signature with the lowercase hexadecimal
// signature; the document keeps its length. No such run: SIGNATURE_ERROR.
void writePdfSignature(std::string& document, const std::string& signature);

// Puts the card's ECDSA signature (r followed by s) into the CMS of a prepared PDF: the helper reserved the
// curve's longest DER value, a run of "7" at the end of the CMS in the /Contents hexadecimal string; the
// CMS is written again there around the DER value, with every enclosing length right, and the rest of
// the string is filled with "0". The document keeps its length. Any other layout: SIGNATURE_ERROR.
void writePdfEcdsaSignature(std::string& document, const std::string& signature);

}  // namespace DigitalSignature::Gui

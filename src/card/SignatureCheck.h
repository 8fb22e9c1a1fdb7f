#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

namespace DigitalSignature::Gui {

// Raised when the card's signature does not verify with the certificate it is meant for.
constexpr const char* signatureMismatchCode = "SIGNATURE_CERTIFICATE_MISMATCH";

// Whether the DER text is an X.509 certificate.
bool isCertificate(const std::string& der);

// Whether `signature`, made by the card for a key of `keyType` over `data` (RSA: PKCS #1 v1.5 with
// SHA-256; EC: ECDSA with SHA-384, r followed by s), verifies with the public key of the DER
// certificate. A certificate of another key type never matches.
bool signatureMatchesCertificate(const std::string& certificateDer, CK_KEY_TYPE keyType,
                                 const std::string& data, const std::string& signature);

}  // namespace DigitalSignature::Gui

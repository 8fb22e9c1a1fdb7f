#pragma once

#include <ctime>
#include <string>

namespace DigitalSignature::Gui {

// Codes of a certificate no verifier would accept a signature with.
constexpr const char* certificateExpiredCode = "CERTIFICATE_EXPIRED";
constexpr const char* certificateNotYetValidCode = "CERTIFICATE_NOT_YET_VALID";
constexpr const char* certificateNotForSigningCode = "CERTIFICATE_NOT_FOR_SIGNING";

// Throws std::runtime_error with one of the codes above for a DER certificate that is outside its
// validity period at `now`, or whose key usage extension allows neither digitalSignature nor
// nonRepudiation; a certificate without the extension may sign. Bytes that are no certificate are
// left to the checks that need one.
void refuseUnfitSigningCertificate(const std::string& der, std::time_t now = std::time(nullptr));

}  // namespace DigitalSignature::Gui

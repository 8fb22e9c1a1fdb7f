#pragma once

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/DateTime.h>
#include <Poco/JSON/Object.h>

#include <openssl/asn1.h>

#include <memory>
#include <string>

namespace DigitalSignature::Gui {

std::string toPem(const std::string& base64);
std::shared_ptr<Poco::Crypto::X509Certificate> certificateFromBase64(const std::string& base64);
// `field` names the certificate field in the error for a time that is neither UTCTime nor GeneralizedTime.
Poco::DateTime toDateTime(const ASN1_TIME* time, const char* field);
// Adds keyUsage, commonName, serial, validFrom and expiresOn to the object.
void describeCertificate(const Poco::Crypto::X509Certificate& certificate, Poco::JSON::Object& object);

}  // namespace DigitalSignature::Gui

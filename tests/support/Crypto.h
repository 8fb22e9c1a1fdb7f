#pragma once

// OpenSSL on the tests' side: digests, certificates made to order, and checking what a card signed
// against its certificate, independently of the agent's own code.

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

namespace DigitalSignature::Gui::Testing {

// Lowercase hexadecimal, two digits a byte.
std::string toHex(const std::string& bytes);
std::string sha256(const std::string& data);
std::string sha384(const std::string& data);

// CKM_ECDSA gives r||s; verifiers want the DER SEQUENCE of the two integers.
std::string ecdsaDer(const std::string& raw);

// True when `signature` (DER for ECDSA) over `data` with the digest `md` verifies with the public key
// of `certificate`, given as DER or PEM bytes.
bool verifiesWithCertificate(const std::string& certificate, const EVP_MD* md, const std::string& data,
                             const std::string& signature);

// A self-signed certificate made with OpenSSL, to exercise one field at a time.
struct CertificateFields {
    std::optional<std::string> commonName = std::string("Test Person");  // raw UTF8String bytes
    std::optional<std::string> serialNumber;
    std::string notBefore = "240301091500Z";  // 13 characters: UTCTime, 15: GeneralizedTime
    std::string notAfter = "20501231235959Z";
    std::optional<std::string> keyUsage;        // as in an OpenSSL config, e.g. "critical,digitalSignature"
    std::optional<std::string> rawKeyUsageDer;  // extension content taken as is (malformed on purpose)
};
std::string makeCertificateDer(const CertificateFields& fields);

// An RSA-2048 key of the test's own with a self-signed certificate made from `fields`; it signs as a
// card does (PKCS #1 v1.5 with SHA-256), so that a fault-module card can return signatures that verify.
class TestRsaKey {
public:
    explicit TestRsaKey(const CertificateFields& fields = {});
    const std::string& certificateDer() const { return der; }
    std::string sign(const std::string& data) const;

private:
    std::shared_ptr<EVP_PKEY> key;
    std::string der;
};

}  // namespace DigitalSignature::Gui::Testing

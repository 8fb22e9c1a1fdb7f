#include "card/SignatureCheck.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace DigitalSignature::Gui {

namespace {

struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SignatureFree {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

std::unique_ptr<X509, X509Free> parseCertificate(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    // Trailing bytes after the certificate are not a certificate either.
    if (certificate && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        certificate.reset();
    return certificate;
}

// The card's r||s as the DER ECDSA-Sig-Value that OpenSSL verifies; empty when it cannot be one.
std::string derEcdsaSignature(const std::string& raw) {
    if (raw.empty() || raw.size() % 2 != 0) return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const int half = static_cast<int>(raw.size() / 2);
    std::unique_ptr<ECDSA_SIG, SignatureFree> signature(ECDSA_SIG_new());
    if (!signature) return {};
    BIGNUM* r = BN_bin2bn(bytes, half, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + half, half, nullptr);
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    const int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(&der[0]);
    i2d_ECDSA_SIG(signature.get(), &out);
    return der;
}

}  // namespace

bool isCertificate(const std::string& der) {
    return parseCertificate(der) != nullptr;
}

bool signatureMatchesCertificate(const std::string& certificateDer, CK_KEY_TYPE keyType,
                                 const std::string& data, const std::string& signature) {
    const auto certificate = parseCertificate(certificateDer);
    if (!certificate) return false;
    const std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(certificate.get()));
    if (!key) return false;

    const EVP_MD* digest = nullptr;
    std::string verified;
    if (keyType == CKK_RSA && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA) {
        digest = EVP_sha256();
        verified = signature;
    } else if (keyType == CKK_EC && EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC) {
        digest = EVP_sha384();
        verified = derEcdsaSignature(signature);
    } else {
        return false;
    }
    if (verified.empty()) return false;

    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) != 1)
        return false;
    // The data may be a large document: verified in place, in one pass.
    if (EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) != 1) return false;
    return EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(verified.data()),
                                 verified.size()) == 1;
}

}  // namespace DigitalSignature::Gui

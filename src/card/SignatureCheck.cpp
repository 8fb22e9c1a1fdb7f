/*
 * Checks a card's signature against the public key in a certificate, using OpenSSL. The
 * certificate is parsed strictly, its key is matched with the card's key type, and the signature
 * is brought into the form OpenSSL expects before the digest verification runs over the data.
 * Failures of any step, from parsing to verification, come back as false, so a caller cannot tell
 * a wrong signature from an unreadable certificate.
 */
#include "card/SignatureCheck.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

namespace DigitalSignature::Gui {

namespace {

// These deleters let unique_ptr own OpenSSL objects, so the many early returns below release
// whatever has been created so far.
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
struct BignumFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsFree {
    void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct KeyContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

// A failed parse or verification leaves its reasons in the thread's OpenSSL error queue, where the
// next OpenSSL user on this worker thread (POCO Crypto, the certificate description) would find them.
struct ErrorQueueCleared {
    ErrorQueueCleared() = default;
    ErrorQueueCleared(const ErrorQueueCleared&) = delete;
    ErrorQueueCleared& operator=(const ErrorQueueCleared&) = delete;
    // Clears the whole queue of this thread, including entries from before the check. Declared
    // first in a function, the object is destroyed last, after the OpenSSL objects have been
    // freed.
    ~ErrorQueueCleared() { ERR_clear_error(); }
};

using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// An RSA-PSS certificate's key as a plain RSA key: the card signs PKCS #1 v1.5 with it like with any
// RSA key, which OpenSSL refuses to check with a key restricted to PSS.
Key plainRsaKey(const EVP_PKEY* pssKey) {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // OpenSSL allocates each number because its pointer starts as null. If reading the modulus
    // works and the exponent fails, n is set and e is still null, so both get owners before the
    // result is tested.
    const bool read = EVP_PKEY_get_bn_param(pssKey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                      EVP_PKEY_get_bn_param(pssKey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
    const std::unique_ptr<BIGNUM, BignumFree> modulus(n);
    const std::unique_ptr<BIGNUM, BignumFree> exponent(e);
    if (!read) return nullptr;
    // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so
    // modulus and exponent must outlive that call.
    const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
        return nullptr;
    }
    const std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    // The name "RSA" makes the new key unrestricted; the same modulus and exponent under "RSA-PSS"
    // would keep the limit.
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextFree> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return Key(key);
}

std::unique_ptr<X509, X509Free> parseCertificate(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves `bytes` past what it consumed. With a 900-byte certificate in a 901-byte
    // string it stops at 900, short of the end, and the result is dropped. Empty input gives null.
    std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    // Trailing bytes after the certificate are not a certificate either.
    if (certificate && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
        certificate.reset();
    return certificate;
}

// The card's r||s as the DER ECDSA-Sig-Value that OpenSSL verifies; empty when it cannot be one.
std::string derEcdsaSignature(const std::string& raw) {
    // Both numbers have the same width, so the length must be even. A 96-byte P-384 signature
    // splits into r from bytes 0 to 47 and s from bytes 48 to 95.
    if (raw.empty() || raw.size() % 2 != 0) return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const int half = static_cast<int>(raw.size() / 2);
    std::unique_ptr<ECDSA_SIG, SignatureFree> signature(ECDSA_SIG_new());
    if (!signature) return {};
    BIGNUM* r = BN_bin2bn(bytes, half, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + half, half, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this path they still
    // belong to this function, and BN_free accepts null.
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    // The first call only measures, the second writes. DER lengths vary: a 48-byte number with its
    // top bit set needs a leading zero byte, so two of them give 2 + 2 * (2 + 49) = 104 bytes.
    const int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<std::size_t>(length), '\0');
    // i2d_ECDSA_SIG advances the pointer it is given, hence a separate variable.
    auto* out = reinterpret_cast<unsigned char*>(&der[0]);
    i2d_ECDSA_SIG(signature.get(), &out);
    return der;
}

}  // namespace

bool isCertificate(const std::string& der) {
    const ErrorQueueCleared cleared;
    // Only the encoding is judged, not the validity period or the issuer.
    return parseCertificate(der) != nullptr;
}

bool signatureMatchesCertificate(const std::string& certificateDer, CK_KEY_TYPE keyType,
                                 const std::string& data, const std::string& signature) {
    const ErrorQueueCleared cleared;
    const auto certificate = parseCertificate(certificateDer);
    if (!certificate) return false;
    Key key(X509_get_pubkey(certificate.get()));
    if (!key) return false;
    if (keyType == CKK_RSA && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA_PSS) {
        // The old key is freed only when the new one is assigned, after its numbers have been
        // copied.
        key = plainRsaKey(key.get());
        if (!key) return false;
    }

    const EVP_MD* digest = nullptr;
    std::string verified;
    // The card's key type and the certificate's must agree: CKK_EC with an RSA certificate ends in
    // the last branch and returns false.
    if (keyType == CKK_RSA && EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA) {
        digest = EVP_sha256();
        verified = signature;
    } else if (keyType == CKK_EC && EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC) {
        digest = EVP_sha384();
        verified = derEcdsaSignature(signature);
    } else {
        return false;
    }
    // Covers an empty RSA signature as well as an EC one that could not be converted.
    if (verified.empty()) return false;

    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) != 1)
        return false;
    // The data may be a large document: verified in place, in one pass.
    if (EVP_DigestVerifyUpdate(context.get(), data.data(), data.size()) != 1) return false;
    // The result is 1 for a match, 0 for a mismatch and may be negative for other errors, so it is
    // compared with 1 rather than used as a truth value.
    return EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(verified.data()),
                                 verified.size()) == 1;
}

}  // namespace DigitalSignature::Gui

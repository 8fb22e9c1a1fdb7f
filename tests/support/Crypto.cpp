/*
 * Wraps OpenSSL calls so that strings of raw bytes go in and come out, with each OpenSSL object
 * held by an owning pointer that frees it on a throw as well. Certificates are built by one shared
 * routine, certificateFor, which signs with whatever key it is given: a common P-256 key for
 * makeCertificateDer, or the RSA key of a TestRsaKey. Encoders hand their buffer to derBytes,
 * which copies and frees it. Failures while making something throw, whereas a failed verification
 * gives false.
 */
#include "Crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace DigitalSignature::Gui::Testing {

namespace {

// The free function is a template argument, so the deleter has no state and each pointer type
// below needs no deleter passed when it is built.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using OctetsPtr = std::unique_ptr<ASN1_OCTET_STRING, Freer<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using EcdsaPtr = std::unique_ptr<ECDSA_SIG, Freer<ECDSA_SIG, ECDSA_SIG_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, Freer<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1)
        throw std::runtime_error("EVP_Digest failed");
    // EVP_Digest sets length to the digest's real size, for example 32 for SHA-256, while the
    // buffer has room for the largest.
    return std::string(reinterpret_cast<const char*>(out), length);
}

// DER bytes into a string, freeing OpenSSL's buffer.
std::string derBytes(unsigned char* der, int length) {
    // The guard takes the buffer before the length check, so it is freed both when that check
    // throws and when copying into the string does.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> guard(der,
                                                                   [](unsigned char* p) { OPENSSL_free(p); });
    if (length <= 0) throw std::runtime_error("DER encoding failed");
    return std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
}

// PEM is recognised by its marker at the very first byte; anything else is read as DER. Input that
// does not parse gives a null pointer, which the caller has to check.
X509Ptr parseCertificate(const std::string& bytes) {
    if (bytes.rfind("-----BEGIN", 0) == 0) {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    }
    // d2i_X509 moves the pointer it is given past what it read, so it gets this local one.
    const auto* der = reinterpret_cast<const unsigned char*>(bytes.data());
    return X509Ptr(d2i_X509(nullptr, &der, static_cast<long>(bytes.size())));
}

}  // namespace

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type keeps bytes from 0x80 up from turning into negative indexes. For 0xA7 the
    // shift gives 10 and the mask 7, so the text gains "a7".
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string sha256(const std::string& data) {
    return digest(EVP_sha256(), data);
}
std::string sha384(const std::string& data) {
    return digest(EVP_sha384(), data);
}

std::string ecdsaDer(const std::string& raw) {
    // Both integers have the same width, so the middle splits them: 64 raw bytes give 32 for r and
    // 32 for s.
    const int half = static_cast<int>(raw.size() / 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    EcdsaPtr signature(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(bytes, half, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + half, half, nullptr);
    // On success the signature owns r and s and frees them with itself. When this condition fails
    // they still belong to this function, so they are freed here; BN_free accepts null.
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw std::runtime_error("ECDSA_SIG_set0 failed");
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature.get(), &der);
    return derBytes(der, length);
}

// False covers a certificate that cannot be parsed or a key that cannot be used as well as a
// signature that does not match, so the result alone does not tell these apart.
bool verifiesWithCertificate(const std::string& certificate, const EVP_MD* md, const std::string& data,
                             const std::string& signature) {
    const X509Ptr parsed = parseCertificate(certificate);
    if (!parsed) return false;
    const KeyPtr key(X509_get_pubkey(parsed.get()));
    const DigestContextPtr context(EVP_MD_CTX_new());
    return key && context && EVP_DigestVerifyInit(context.get(), nullptr, md, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

namespace {

// Fills the certificate in first and signs it last, since the signature covers all the other
// fields. The key supplies the public key and the signature alike, and stays owned by the caller.
std::string certificateFor(const CertificateFields& fields, EVP_PKEY* key) {
    X509Ptr certificate(X509_new());
    // The stored number is one below the version's name, so 2 means X.509 v3, the version that
    // allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 4242);

    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_NID(subject, NID_countryName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("TR"), -1, -1, 0);
    if (fields.serialNumber) {
        X509_NAME_add_entry_by_NID(subject, NID_serialNumber, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(fields.serialNumber->data()),
                                   static_cast<int>(fields.serialNumber->size()), -1, 0);
    }
    if (fields.commonName) {
        // A plain string type, not MBSTRING_*: OpenSSL then keeps the bytes without the 64-byte limit.
        X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(fields.commonName->data()),
                                   static_cast<int>(fields.commonName->size()), -1, 0);
    }
    // The issuer is a copy of the subject, taken once the optional name entries are in, so the two
    // names match as a self-signed certificate needs.
    X509_set_issuer_name(certificate.get(), subject);
    if (!ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), fields.notBefore.c_str()) ||
        !ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), fields.notAfter.c_str()))
        throw std::runtime_error("bad time text");
    X509_set_pubkey(certificate.get(), key);

    if (fields.keyUsage) {
        ExtensionPtr extension(
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, fields.keyUsage->c_str()));
        if (!extension) throw std::runtime_error("bad key usage text");
        X509_add_ext(certificate.get(), extension.get(), -1);
    }
    // Independent of keyUsage above: with both fields set, the certificate carries two key usage
    // extensions.
    if (fields.rawKeyUsageDer) {
        OctetsPtr content(ASN1_OCTET_STRING_new());
        ASN1_OCTET_STRING_set(content.get(),
                              reinterpret_cast<const unsigned char*>(fields.rawKeyUsageDer->data()),
                              static_cast<int>(fields.rawKeyUsageDer->size()));
        ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, NID_key_usage, 0, content.get()));
        X509_add_ext(certificate.get(), extension.get(), -1);
    }
    if (!X509_sign(certificate.get(), key, EVP_sha256())) throw std::runtime_error("X509_sign failed");

    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    return derBytes(der, length);
}

}  // namespace

std::string makeCertificateDer(const CertificateFields& fields) {
    // Generated at the first call and kept for the whole process, so certificates from this
    // function differ in their fields but share one public key.
    static const KeyPtr key(EVP_EC_gen("P-256"));
    return certificateFor(fields, key.get());
}

// The certificate needs the finished key, which holds because key is declared before der and
// members are initialised in that order.
TestRsaKey::TestRsaKey(const CertificateFields& fields)
    : key(EVP_RSA_gen(2048), EVP_PKEY_free), der(certificateFor(fields, key.get())) {}

std::string TestRsaKey::sign(const std::string& data) const {
    const DigestContextPtr context(EVP_MD_CTX_new());
    std::size_t length = 0;
    // The first EVP_DigestSign call has no output buffer and just reports the size to reserve, 256
    // bytes for a 2048-bit key; the second one signs.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) != 1)
        throw std::runtime_error("EVP_DigestSign failed");
    std::string signature(length, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
        throw std::runtime_error("EVP_DigestSign failed");
    // The second call sets length to the bytes really written, which may be fewer than were
    // reserved.
    signature.resize(length);
    return signature;
}

}  // namespace DigitalSignature::Gui::Testing

// The check of a card's signature against the certificate it is meant for: an RSA-PSS certificate
// (whose key the card uses for PKCS #1 v1.5 like any RSA key) matches, and no check leaves reasons in
// OpenSSL's error queue for the next user on the thread.

#include "card/SignatureCheck.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace DigitalSignature::Gui {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key size goes through a variadic parameter that OpenSSL reads as size_t, so a plain int
// would be wrong. On failure the Key holds null, which the test checks before using it.
Key rsaKey() {
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), EVP_PKEY_free);
}

// The public half of `key` as a key of `type` ("RSA" or "RSA-PSS").
Key publicKeyAs(const EVP_PKEY* key, const char* type) {
    // Starting from null makes OpenSSL allocate both numbers, so this function owns them and frees
    // them at the end.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    // The builder only refers to n and e until OSSL_PARAM_BLD_to_param copies them, so they must
    // not be freed before that call.
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    // This stays null if the key cannot be built, and the returned Key is then empty.
    EVP_PKEY* made = nullptr;
    EVP_PKEY_fromdata_init(context);
    // Only the modulus and the exponent are handed over, so the same RSA numbers come back under
    // the other key type, without a private part.
    EVP_PKEY_fromdata(context, &made, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return Key(made, EVP_PKEY_free);
}

// A certificate for `subjectKey`, signed by `signer`.
std::string certificateDer(EVP_PKEY* subjectKey, EVP_PKEY* signer) {
    X509* certificate = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
    // The certificate is valid from now for 3600 seconds, long enough for a test run.
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME* name = X509_get_subject_name(certificate);
    // The first -1 lets OpenSSL measure the text, the second appends the entry, and 0 puts it in a
    // name component of its own.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Test"), -1,
                               -1, 0);
    // Issuer and subject have the same name, whichever key signs.
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, subjectKey);
    // Signing comes last because the signature covers the fields set above; a later change would
    // make it invalid.
    X509_sign(certificate, signer, EVP_sha256());
    // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    X509_free(certificate);
    return bytes;
}

// PKCS #1 v1.5 with SHA-256, as the card signs.
std::string pkcs1Signature(EVP_PKEY* key, const std::string& data) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // No padding is chosen, and for a plain RSA key OpenSSL's default is PKCS #1 v1.5.
    EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key);
    size_t length = 0;
    // Without a buffer this call only reports the room needed, 256 bytes for a 2048-bit key. The
    // second call signs and sets the real length, to which the string is then cut.
    EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    std::string signature(length, '\0');
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &length,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
}

TEST(SignatureCheck, MatchesByTheKeyAndLeavesNoErrorBehind) {
    const Key key = rsaKey();
    const Key other = rsaKey();
    ASSERT_TRUE(key && other);
    const std::string data = "<ds:SignedInfo>imza</ds:SignedInfo>";
    const std::string signature = pkcs1Signature(key.get(), data);
    // The temporary Key lives until the end of the whole statement, so the raw pointer stays valid
    // while the certificate is made. The same holds for the two certificates below.
    const std::string plain = certificateDer(publicKeyAs(key.get(), "RSA").get(), key.get());
    const std::string pss = certificateDer(publicKeyAs(key.get(), "RSA-PSS").get(), key.get());
    // This one is made wholly from the other key, so only its public key can tell it from the
    // certificate above.
    const std::string pssOfOther = certificateDer(publicKeyAs(other.get(), "RSA-PSS").get(), other.get());

    struct Case {
        const char* title;
        std::string certificate;
        CK_KEY_TYPE keyType;
        std::string signature;
        bool matches;
    };
    // The first two cases differ only in the key type named in the certificate, and both must
    // match. Each later one spoils one thing: the key, the stated key type, the signed data, the
    // signature's length (255 bytes instead of 256) or the certificate's bytes.
    const Case cases[] = {
        {"RSA certificate", plain, CKK_RSA, signature, true},
        {"RSA-PSS certificate of the same key", pss, CKK_RSA, signature, true},
        {"RSA-PSS certificate of another key", pssOfOther, CKK_RSA, signature, false},
        {"RSA-PSS certificate for an EC key", pss, CKK_EC, signature, false},
        {"signature of other data", plain, CKK_RSA, pkcs1Signature(key.get(), "başka"), false},
        {"signature cut short", pss, CKK_RSA, signature.substr(1), false},
        {"not a certificate", "0\x82\x01\x00 not DER", CKK_RSA, signature, false},
        {"certificate with bytes after it", plain + "x", CKK_RSA, signature, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Errors left by making the keys and certificates must not be blamed on the check.
        ERR_clear_error();
        EXPECT_EQ(signatureMatchesCertificate(c.certificate, c.keyType, data, c.signature), c.matches);
        EXPECT_EQ(ERR_peek_error(), 0u) << ERR_error_string(ERR_peek_error(), nullptr);
        // The answer does not matter here; the call is made only to see that it too leaves the
        // queue empty.
        isCertificate(c.certificate);
        EXPECT_EQ(ERR_peek_error(), 0u) << "isCertificate: " << ERR_error_string(ERR_peek_error(), nullptr);
    }
}

}  // namespace
}  // namespace DigitalSignature::Gui

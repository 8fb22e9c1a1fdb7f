#include "card/SigningCertificateCheck.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace DigitalSignature::Gui {

void refuseUnfitSigningCertificate(const std::string& der, std::time_t now) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), X509_free);
    if (!certificate) return;
    // X509_cmp_time: -1 when the certificate's time lies before `now`, 1 after, 0 when unreadable.
    if (X509_cmp_time(X509_get0_notBefore(certificate.get()), &now) > 0)
        throw std::runtime_error(certificateNotYetValidCode);
    if (X509_cmp_time(X509_get0_notAfter(certificate.get()), &now) < 0)
        throw std::runtime_error(certificateExpiredCode);
    // Present, the extension names every use of the key; absent, it limits none.
    const uint32_t flags = X509_get_extension_flags(certificate.get());
    if ((flags & EXFLAG_KUSAGE) &&
        !(X509_get_key_usage(certificate.get()) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)))
        throw std::runtime_error(certificateNotForSigningCode);
}

}  // namespace DigitalSignature::Gui

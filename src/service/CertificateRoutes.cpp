/*
 * Answers with the card's readable certificates, each as its key id, its value and the described
 * fields. Entries flow from the card client through decoding into one JSON array, and the body is
 * set only at the end, so a failure on the way leaves it unset.
 */
#include "card/CertificateDescription.h"
#include "card/Client.h"
#include "service/RequestBody.h"
#include "service/Routes.h"

#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <stdexcept>

namespace DigitalSignature::Gui {

void listCertificatesRoute(RouteContext& context) {
    context.log("Sertifika listeleme isteği alındı.");
    // Must stay ahead of the card access: if this throws, the card is not read.
    context.requireConsent();
    const std::vector<CertificateEntry> entries = context.client.listCertificates(context.hsmType);

    Poco::JSON::Array::Ptr certificates = new Poco::JSON::Array;
    for (const auto& entry : entries) {
        std::shared_ptr<Poco::Crypto::X509Certificate> certificate;
        try {
            certificate = certificateFromBase64(entry.value);
        } catch (...) {
            // Whatever the card holds that is not a certificate is left out without notice.
            continue;
        }
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        object->set("keyId", entry.keyId);
        object->set("value", entry.value);
        describeCertificate(*certificate, *object);
        certificates->add(object);
    }

    // Counts what survived decoding, so a card with three undecodable entries fails just like an
    // empty one.
    if (certificates->size() == 0) {
        context.log("Sertifika bulunamadı.");
        throw std::runtime_error("NO_CERTIFICATE_FOUND");
    }
    // Poco::format matches %d against an int, hence the cast from size_t.
    context.log(Poco::format("%d sertifika bulundu.", static_cast<int>(certificates->size())));

    Poco::JSON::Object result;
    result.set("certificate", certificates);
    context.response.setContentType("application/json");
    context.body = toJson(result);
    context.log("Sertifika listeleme başarıyla tamamlandı.");
}

}  // namespace DigitalSignature::Gui

#include "app/errors/RestException.h"
#include "card/CertificateDescription.h"
#include "common/Base64.h"
#include "service/JsonAnswer.h"
#include "service/RequestBody.h"
#include "service/Routes.h"
#include "signing/Signer.h"
#include "signing/Zip.h"
#include "ui/viewer/CertificateViewer.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/String.h>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

void answer(RouteContext& context, const Poco::JSON::Object& object) {
    context.response.setContentType("application/json");
    context.body = toJson(object);
}

void answerSignedDocument(RouteContext& context, const std::string& signedDocument) {
    context.response.setContentType("application/json");
    context.body = jsonWithOneMember("signedDocument", signedDocument);
}

// The page that sent the request, as its browser names it; shown to the card holder in the PIN dialog
// and on the last try of a page's PIN.
std::string pageOrigin(const RouteContext& context) {
    return context.request.get("Origin", "");
}

// One member of `signatures`; the certificate of a valid one is appended to `certificates` as well.
Poco::JSON::Object::Ptr describeSignature(const SignatureFinding& finding, Poco::JSON::Array& certificates) {
    Poco::JSON::Object::Ptr signature = new Poco::JSON::Object;
    std::string status = finding.status;
    std::string reason = finding.reason;
    Poco::JSON::Object::Ptr certificate;
    if (!finding.certificate.empty()) {
        try {
            const auto parsed = certificateFromBase64(finding.certificate);
            Poco::JSON::Object::Ptr described = new Poco::JSON::Object;
            described->set("value", finding.certificate);
            describeCertificate(*parsed, *described);
            certificate = described;
        } catch (...) {
            // Not a certificate this agent can read (a forger's document may carry anything): it
            // cannot be shown, so it vouches for nothing, and the other signatures are still told.
            if (status == "valid") {
                status = "indeterminate";
                reason = "CERTIFICATE_UNREADABLE";
            }
        }
    }
    signature->set("status", status);
    signature->set("reason", reason);
    if (certificate) {
        signature->set("certificate", certificate);
        if (status == "valid") certificates.add(certificate);
    }
    if (!finding.signingTime.empty()) signature->set("signingTime", finding.signingTime);
    if (finding.counterSignatureOf) signature->set("counterSignatureOf", *finding.counterSignatureOf);
    if (finding.coversWholeDocument) signature->set("coversWholeDocument", *finding.coversWholeDocument);
    // Facts about the certificate, not trust: there is no chain building and no trust store.
    if (certificate && finding.certificateValidAtSigningTime)
        signature->set("certificateValidAtSigningTime", *finding.certificateValidAtSigningTime);
    if (certificate && finding.keyUsageAllowsSigning)
        signature->set("keyUsageAllowsSigning", *finding.keyUsageAllowsSigning);
    // What an XML signature's references name by Id, where each element really is: a signed element
    // moved out of the page's sight (signature wrapping) shows here, whatever the status says.
    if (finding.signedElements) {
        Poco::JSON::Array::Ptr elements = new Poco::JSON::Array;
        for (const SignedElement& named : *finding.signedElements) {
            Poco::JSON::Object::Ptr element = new Poco::JSON::Object;
            element->set("id", named.id);
            element->set("element", named.element);
            element->set("path", named.path);
            elements->add(element);
        }
        signature->set("signedElements", elements);
    }
    return signature;
}

// The page's PIN; absent or null, the card holder types it into the agent's own dialog.
std::optional<std::string> pagePin(const RequestBody& body) {
    std::optional<std::string> pin;
    try {
        std::string text = body.requiredText("pin");
        pin = text;
        wipe(text);
    } catch (const Poco::InvalidAccessException&) {
        // Absent or null.
    }
    return pin;
}

// The source of the request's PIN. `content` describes what is signed to the card holder; it is
// called only when the holder is asked.
PinSource pinSource(std::optional<std::string>& pin, const std::function<SignedContent()>& content) {
    if (!pin) return PinSource::fromHolder(content());
    PinSource source(*pin);
    wipe(*pin);
    return source;
}

// The types the helper signs, as it reads them (in any case; empty is its default, XML). Any other is
// refused before the card or any window: the card holder is never shown a page's made-up type.
std::string documentKind(const std::string& signatureType) {
    const std::string type = Poco::toLower(signatureType);
    if (type == "pdf") return "PDF belgesi";
    if (type == "xml" || type.empty()) return "XML belgesi";
    throw std::runtime_error("UNSUPPORTED_SIGNATURE_TYPE");
}

}  // namespace

void signSignedInfoRoute(RouteContext& context) {
    context.log("İmzalama isteği alındı.");
    RequestBody body(context.request);
    const CertificateEntry certificate = body.certificate(false);
    std::string signedInfo = body.takeRequiredText("signedInfo");
    std::optional<std::string> pin = pagePin(body);
    if (body.flag("base64")) base64DecodeInPlace(signedInfo);
    context.requireConsent();
    const PinSource source =
        pinSource(pin, [&] { return describeSignedContent("SignedInfo (ham veri)", signedInfo); });
    context.log("İmzalama başladı.");
    const std::string signature = context.signer.signSignedInfo(context.hsmType, certificate, signedInfo,
                                                                source, pageOrigin(context), context.log);
    answerSignedDocument(context, signature);
    context.log("İmzalama başarıyla tamamlandı.");
}

void signDocumentRoute(RouteContext& context) {
    RequestBody body(context.request);
    const CertificateEntry certificate = body.certificate(false);
    const std::string service = body.optionalText("service", "");
    std::string document = body.takeRequiredText("document");
    // Transport encodings are undone as soon as their flag is read: decode, then unzip.
    const bool base64 = body.flag("base64");
    if (base64) base64DecodeInPlace(document);
    const bool zip = body.flag("zip");
    std::string entryName;
    if (zip) {
        UnzippedDocument unzipped = unzipDocument(document);
        document = std::move(unzipped.content);
        entryName = std::move(unzipped.name);
    }
    std::optional<std::string> pin = pagePin(body);
    const std::string tag = body.optionalText("tag", "");
    const std::string signatureType = body.optionalText("signatureType", "xml");
    const std::string kind = documentKind(signatureType);
    context.requireConsent();
    const PinSource source = pinSource(pin, [&] { return describeSignedContent(kind, document, entryName); });

    std::string result = context.signer.signDocument(context.hsmType, service, certificate, signatureType,
                                                     document, source, tag, pageOrigin(context), context.log);
    // The request's copy has served: gone before the answer's copies are made.
    std::string().swap(document);
    if (zip) result = zipDocument(result, entryName);
    if (base64) {
        context.response.setContentType("application/json");
        context.body = jsonWithOneBase64Member("signedDocument", result);
        return;
    }
    answerSignedDocument(context, result);
}

void validateDocumentRoute(RouteContext& context) {
    RequestBody body(context.request);
    const std::string service = body.optionalText("service", "");
    std::string document = body.takeRequiredText("document");
    if (body.flag("base64")) base64DecodeInPlace(document);
    if (body.flag("zip")) document = unzipDocument(document).content;

    // `certificate` lists the signers of the valid signatures only, as it always has; `signatures` tells
    // every signature's state, so a changed document reads differently from an unsigned one.
    Poco::JSON::Array::Ptr certificates = new Poco::JSON::Array;
    Poco::JSON::Array::Ptr signatures = new Poco::JSON::Array;
    for (const SignatureFinding& finding : context.signer.validateDocument(service, document)) {
        signatures->add(describeSignature(finding, *certificates));
    }
    Poco::JSON::Object object;
    object.set("certificate", certificates);
    object.set("signatures", signatures);
    answer(context, object);
}

void counterSignDocumentRoute(RouteContext& context) {
    RequestBody body(context.request);
    const std::string service = body.requiredText("service");
    const CertificateEntry certificate = body.certificate(true);
    std::string document = body.takeRequiredText("document");
    std::optional<std::string> pin = pagePin(body);
    context.requireConsent();
    const PinSource source = pinSource(pin, [&] { return describeSignedContent("karşı imza", document); });
    const std::string result = context.signer.counterSignDocument(
        context.hsmType, service, certificate, document, source, pageOrigin(context), context.log);
    // The request's copy has served: gone before the answer's copy is made.
    std::string().swap(document);
    answerSignedDocument(context, result);
}

namespace {

[[noreturn]] void certificateTooLarge() {
    throw RestException(413, "REQUEST_TOO_LARGE");
}

// The body of a show request, held only up to its own limit (a document's limit is far larger).
std::string boundedCertificateBody(Poco::Net::HTTPServerRequest& request) {
    const std::size_t limit = requestBodyLimit("/certificate/show");
    if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(limit))
        certificateTooLarge();
    std::string text;
    char block[16 * 1024];
    std::istream& in = request.stream();
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        text.append(block, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limit) certificateTooLarge();
    }
    return text;
}

}  // namespace

void showCertificateRoute(RouteContext& context) {
    std::istringstream held(boundedCertificateBody(context.request));
    RequestBody body(held);
    const std::string certificate = body.requiredText("certificate");
    if (certificate.size() > certificateTextLimit) certificateTooLarge();
    context.requireConsent();
    {
        CertificateViewer viewer;
        viewer.show(certificate);
    }
    answer(context, Poco::JSON::Object());
}

}  // namespace DigitalSignature::Gui

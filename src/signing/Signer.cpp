#include "signing/Signer.h"

#include "card/PinGuard.h"
#include "card/ScopedResources.h"
#include "card/SignatureCheck.h"
#include "common/Base64.h"
#include "platform/Process.h"
#include "signing/CardSigning.h"
#include "signing/LocalHelper.h"

#include <stdexcept>
#include <utility>
#include <vector>

namespace DigitalSignature::Gui {

namespace {

const char xmlPlaceholder[] = "31naimvzEfgF";
constexpr size_t xmlPlaceholderLength = sizeof xmlPlaceholder - 1;

bool isLocalService(const std::string& serviceType) {
    return serviceType.empty() || serviceType == "local";
}

// Asks the token, between opening the session and logging in, whether the PIN may be tried.
struct PinTryGuard {
    PinTryGuard(Pkcs11Library& library, const ScopedSession& session, const std::string& origin,
                const FinalTryConfirmation& confirm) {
        guardPinTry(library, session.slot(), origin, confirm);
    }
};

// The certificate of a request as DER, or empty when its value is absent or not a certificate (a
// document then carries no certificate a verifier could use).
std::string requestCertificate(const CertificateEntry& certificate) {
    if (certificate.value.empty()) return {};
    try {
        std::string der = base64Decode(certificate.value);
        return isCertificate(der) ? der : std::string();
    } catch (const std::exception&) {
        return {};
    }
}

// The card opened for signing: module initialized, a session on the first token, the user logged
// in and the certificate's private key found. Closed in reverse order on every path.
struct SigningSession {
    SigningSession(Pkcs11Library& library, const CertificateEntry& certificate, const std::string& pin,
                   const std::string& origin, const FinalTryConfirmation& confirm)
        : library(library),
          hsm(library),
          session(library, 0),
          guard(library, session, origin, confirm),
          login(library, session.handle(), pin),
          keyId(base64Decode(certificate.keyId)),
          key(library.findKey(session.handle(), CKO_PRIVATE_KEY, keyId)) {}

    std::string sign(const std::string& data) { return signWithCard(library, session.handle(), key, data); }

    // The card's own certificate with the key's identifier, or empty.
    std::string cardCertificate() {
        for (TokenObject& object : library.findCertificates(session.handle(), CKO_CERTIFICATE)) {
            if (object.identifier == keyId) return std::move(object.value);
        }
        return {};
    }

    // A signature that no verifier would accept with these certificates is not a success.
    void verify(const std::vector<std::string>& certificates, const std::string& data,
                const std::string& signature) const {
        for (const std::string& der : certificates) {
            if (!der.empty() && !signatureMatchesCertificate(der, key.keyType, data, signature))
                throw std::runtime_error(signatureMismatchCode);
        }
    }

    Pkcs11Library& library;
    ScopedHsm hsm;
    ScopedSession session;
    PinTryGuard guard;
    ScopedLogin login;
    const std::string keyId;
    const FoundKey key;
};

}  // namespace

Signer::Signer(std::shared_ptr<Client> client, std::shared_ptr<ChildProcesses> children,
               FinalTryConfirmation finalTryConfirmation)
    : cards(std::move(client)),
      children(children ? std::move(children) : std::make_shared<ChildProcesses>()),
      finalTryConfirmation(std::move(finalTryConfirmation)) {}

Signer::~Signer() = default;

LocalHelper& Signer::helper(const Client::Lock&) {
    if (!localHelper) localHelper = std::make_shared<LocalHelper>(children);
    return *localHelper;
}

std::string Signer::signSignedInfo(const std::string& hsmType, const CertificateEntry& certificate,
                                   const std::string& signedInfo, const std::string& pin,
                                   const std::string& origin) {
    Client::Lock lock(*cards);
    SigningSession card(lock.getLibrary(hsmType), certificate, pin, origin, finalTryConfirmation);
    const std::string signature = card.sign(signedInfo);
    // The page puts the signature beside the certificate it chose; the card's own certificate for
    // the key must agree too.
    card.verify({requestCertificate(certificate), card.cardCertificate()}, signedInfo, signature);
    return base64Encode(signature);
}

std::string Signer::signDocument(const std::string& hsmType, const std::string& serviceType,
                                 const CertificateEntry& certificate, const std::string& signatureType,
                                 const std::string& document, const std::string& pin, const std::string& tag,
                                 const std::string& origin) {
    return signThroughHelper(
        hsmType, serviceType, certificate, pin, origin,
        [&](LocalHelper& helper) { return helper.sign(certificate.value, signatureType, document, tag); },
        [&](std::string& prepared, const std::string& signature) {
            if (signatureType == "xml") {
                replaceSignaturePlaceholder(prepared, base64Encode(signature));
            } else if (signatureType == "pdf") {
                writePdfSignature(prepared, signature);
            } else {
                throw std::runtime_error("SIGNATURE_ERROR");
            }
        });
}

std::string Signer::counterSignDocument(const std::string& hsmType, const std::string& serviceType,
                                        const CertificateEntry& certificate, const std::string& document,
                                        const std::string& pin, const std::string& origin) {
    return signThroughHelper(
        hsmType, serviceType, certificate, pin, origin,
        [&](LocalHelper& helper) { return helper.signCounter(certificate.value, document); },
        [](std::string& prepared, const std::string& signature) {
            replaceSignaturePlaceholder(prepared, base64Encode(signature));
        });
}

std::string Signer::signThroughHelper(const std::string& hsmType, const std::string& serviceType,
                                      const CertificateEntry& certificate, const std::string& pin,
                                      const std::string& origin,
                                      const std::function<HelperOutput(LocalHelper&)>& runHelper,
                                      const std::function<void(std::string&, const std::string&)>& place) {
    Client::Lock lock(*cards);
    SigningSession card(lock.getLibrary(hsmType), certificate, pin, origin, finalTryConfirmation);
    if (!isLocalService(serviceType)) throw std::runtime_error("Not supported");

    HelperOutput prepared;
    {
        const Client::Lock helperLock(*cards);
        prepared = runHelper(helper(helperLock));
    }

    // Nothing to sign means the helper did not finish its work (a run cut short leaves the result file
    // without the data): the card would sign the hash of nothing and the document would be worthless.
    if (prepared.data.empty()) throw std::runtime_error("SIGNATURE_ERROR");
    // An unsupported key is only found out here, after the helper has run.
    const std::string signature = card.sign(prepared.data);
    // The helper put the request's certificate into the document: the signature must verify with it.
    card.verify({requestCertificate(certificate)}, prepared.data, signature);
    place(prepared.result, signature);
    return std::move(prepared.result);
}

std::vector<std::string> Signer::validateDocument(const std::string& serviceType,
                                                  const std::string& document) {
    if (!isLocalService(serviceType)) throw std::runtime_error("NOT_IMPLEMENTED_YET");
    const Client::Lock lock(*cards);
    return helper(lock).validate(document);
}

void Signer::replaceSignaturePlaceholder(std::string& document, const std::string& signature) {
    const size_t position =
        document.size() < xmlPlaceholderLength ? std::string::npos : document.find(xmlPlaceholder);
    if (position == std::string::npos) throw std::runtime_error("SIGNATURE_ERROR");
    document.replace(position, xmlPlaceholderLength, signature);
}

}  // namespace DigitalSignature::Gui

/*
 * Signs data and documents with a card's private key and has documents validated by the local
 * helper. Document signing goes through one shared path: open the card, let the helper prepare the
 * document and the data to sign, sign that data on the card, then put the signature where the
 * helper left a placeholder. Callers differ only in the helper command and in how the signature is
 * placed. The client's mutex is held while the card or the helper is in use.
 */
#include "card/Client.h"
#include "card/ScopedResources.h"
#include "common/Base64.h"
#include "signing/CardSigning.h"
#include "signing/LocalHelper.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

const char xmlPlaceholder[] = "31naimvzEfgF";
// Without the terminating zero that sizeof counts: 13 - 1 = 12.
constexpr size_t xmlPlaceholderLength = sizeof xmlPlaceholder - 1;

bool isLocalService(const std::string& serviceType) {
    return serviceType.empty() || serviceType == "local";
}

// The card opened for signing: module initialized, a session on the first token, the user logged
// in and the certificate's private key found. Closed in reverse order on every path.
struct SigningSession {
    SigningSession(Pkcs11Library& library, const CertificateEntry& certificate, const std::string& pin)
        : library(library),
          hsm(library),
          session(library, 0),
          login(library, session.handle(), pin),
          key(library.findKey(session.handle(), CKO_PRIVATE_KEY, base64Decode(certificate.keyId))) {}

    std::string sign(const std::string& data) { return signWithCard(library, session.handle(), key, data); }

    Pkcs11Library& library;
    // Members are built in the order they are declared, whatever the initializer list says: login
    // needs the session, and the session needs the module. If one constructor throws, those
    // already built are undone.
    ScopedHsm hsm;
    ScopedSession session;
    ScopedLogin login;
    const FoundKey key;
};

}  // namespace

std::string Client::signSignedInfo(const std::string& hsmType, const CertificateEntry& certificate,
                                   const std::string& signedInfo, const std::string& pin) {
    Poco::Mutex::ScopedLock lock(mutex);
    // Declared after the lock, so the card is closed before another thread can get in.
    SigningSession card(getLibrary(hsmType), certificate, pin);
    return base64Encode(card.sign(signedInfo));
}

std::string Client::signDocument(const std::string& hsmType, const std::string& serviceType,
                                 const CertificateEntry& certificate, const std::string& signatureType,
                                 const std::string& document, const std::string& pin,
                                 const std::string& tag) {
    return signThroughHelper(
        hsmType, serviceType, certificate, pin,
        [&](LocalHelper& helper) { return helper.sign(certificate.value, signatureType, document, tag); },
        [&](std::string& prepared, const std::string& signature) {
            // XML takes the signature as base64 text, PDF as hexadecimal digits over a run of
            // equal length.
            if (signatureType == "xml") {
                replaceSignaturePlaceholder(prepared, base64Encode(signature));
            } else if (signatureType == "pdf") {
                writePdfSignature(prepared, signature);
            } else {
                throw std::runtime_error("SIGNATURE_ERROR");
            }
        });
}

std::string Client::counterSignDocument(const std::string& hsmType, const std::string& serviceType,
                                        const CertificateEntry& certificate, const std::string& document,
                                        const std::string& pin) {
    return signThroughHelper(
        hsmType, serviceType, certificate, pin,
        [&](LocalHelper& helper) { return helper.signCounter(certificate.value, document); },
        [](std::string& prepared, const std::string& signature) {
            replaceSignaturePlaceholder(prepared, base64Encode(signature));
        });
}

std::string Client::signThroughHelper(const std::string& hsmType, const std::string& serviceType,
                                      const CertificateEntry& certificate, const std::string& pin,
                                      const std::function<HelperOutput(LocalHelper&)>& runHelper,
                                      const std::function<void(std::string&, const std::string&)>& place) {
    Poco::Mutex::ScopedLock lock(mutex);
    // Opening the card comes first: a login that throws ends the call before the helper is
    // started.
    SigningSession card(getLibrary(hsmType), certificate, pin);
    if (!isLocalService(serviceType)) throw std::runtime_error("Not supported");

    HelperOutput prepared;
    {
        // Poco::Mutex is recursive, so the thread that holds it already can take it again here.
        Poco::Mutex::ScopedLock helperLock(mutex);
        // Made on first use and kept for later calls, which lets its remembered Java check serve
        // them too.
        if (!localHelper) localHelper = std::make_shared<LocalHelper>(children);
        prepared = runHelper(*localHelper);
    }

    // An unsupported key is only found out here, after the helper has run.
    place(prepared.result, card.sign(prepared.data));
    // A member is not moved out by a plain return; without std::move the whole document would be
    // copied.
    return std::move(prepared.result);
}

// Needs no card, PIN or session, only the helper.
std::vector<std::string> Client::validateDocument(const std::string& serviceType,
                                                  const std::string& document) {
    if (!isLocalService(serviceType)) throw std::runtime_error("NOT_IMPLEMENTED_YET");
    // The helper object is shared with the signing calls, so its creation and its use are both
    // under the lock.
    Poco::Mutex::ScopedLock lock(mutex);
    if (!localHelper) localHelper = std::make_shared<LocalHelper>(children);
    return localHelper->validate(document);
}

// Replaces the first placeholder only. The document may change length here, unlike a PDF, since
// the signature need not be 12 characters long.
void Client::replaceSignaturePlaceholder(std::string& document, const std::string& signature) {
    const size_t position =
        document.size() < xmlPlaceholderLength ? std::string::npos : document.find(xmlPlaceholder);
    if (position == std::string::npos) throw std::runtime_error("SIGNATURE_ERROR");
    document.replace(position, xmlPlaceholderLength, signature);
}

}  // namespace DigitalSignature::Gui

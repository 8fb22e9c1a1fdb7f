#include "signing/Signer.h"

#include "card/PinGuard.h"
#include "card/ScopedResources.h"
#include "card/SignatureCheck.h"
#include "card/SigningCertificateCheck.h"
#include "common/Base64.h"
#include "platform/Process.h"
#include "signing/CardSigning.h"
#include "signing/LocalHelper.h"

#include <mutex>
#include <optional>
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

// The certificate the signature goes with: the request's, else (a SignedInfo request may carry none) the
// card's own for the key, read in a session of its own, as the signing session reads the token's flags
// right before its login. Refused before any PIN is tried when no verifier would accept a signature
// made with it; with neither certificate there is nothing to judge.
std::string fitCertificate(Pkcs11Library& library, const CertificateEntry& certificate) {
    std::string der = requestCertificate(certificate);
    if (der.empty()) {
        const ScopedSession session(library, 0);
        const std::string keyId = base64Decode(certificate.keyId);
        for (TokenObject& object : library.findCertificates(session.handle(), CKO_CERTIFICATE)) {
            if (object.identifier == keyId) {
                der = std::move(object.value);
                break;
            }
        }
    }
    if (!der.empty()) refuseUnfitSigningCertificate(der);
    return der;
}

// Written to the activity log when the reader's own PIN pad asks the card holder for the PIN.
const char pinPadLine[] = "PIN kodu kart okuyucunun tuş takımından isteniyor.";

// The card opened for signing: module initialized, a session on the first token, the user logged
// in and the certificate's private key found. Closed in reverse order on every path.
struct SigningSession {
    SigningSession(Pkcs11Library& library, const CertificateEntry& certificate, const std::string& pin,
                   bool holderConfirmed, const CardLog& log)
        : library(library),
          pin(pin),
          holderConfirmed(holderConfirmed),
          log(log),
          hsm(library),
          signerCertificate(fitCertificate(library, certificate)),
          session(library, 0),
          flags(guardPinTry(library, session.slot(), holderConfirmed)),
          login(library, session.handle(), [this] { logIn(CKU_USER); }),
          keyId(base64Decode(certificate.keyId)),
          key(library.findKey(session.handle(), CKO_PRIVATE_KEY, keyId)) {}

    std::string sign(const std::string& data) {
        return onCard(
            [&] { return signWithCard(library, session.handle(), key, data, [this] { logInForKey(); }); });
    }

    // The card's own certificate with the key's identifier, or empty.
    std::string cardCertificate() {
        return onCard([&] {
            for (TokenObject& object : library.findCertificates(session.handle(), CKO_CERTIFICATE)) {
                if (object.identifier == keyId) return std::move(object.value);
            }
            return std::string();
        });
    }

    // A signature that no verifier would accept with these certificates is not a success.
    void verify(const std::vector<std::string>& certificates, const std::string& data,
                const std::string& signature) const {
        for (const std::string& der : certificates) {
            if (!der.empty() && !signatureMatchesCertificate(der, key.keyType, data, signature))
                throw std::runtime_error(signatureMismatchCode);
        }
    }

    // A reader with a PIN pad asks the card holder itself: the page's PIN is not sent.
    bool onPinPad() const { return flags && (*flags & CKF_PROTECTED_AUTHENTICATION_PATH); }

    void logIn(CK_USER_TYPE userType) {
        if (onPinPad() && log) log(pinPadLine);
        tryPin(library, session.handle(), session.slot(), userType, onPinPad() ? nullptr : &pin);
    }

    // A key that asks for its PIN before every signature (CKA_ALWAYS_AUTHENTICATE) gets it right after
    // C_SignInit. That login spends a try like the user's, so the token's flags are read before it.
    void logInForKey() {
        if (!library.alwaysAuthenticate(session.handle(), key.handle)) return;
        guardPinTry(library, session.slot(), holderConfirmed);
        logIn(CKU_CONTEXT_SPECIFIC);
    }

    // A card pulled during its own operation makes some modules answer a general error: the slot is
    // asked again, and a token that is gone is told as removed.
    template <typename Call>
    auto onCard(Call call) -> decltype(call()) {
        try {
            return call();
        } catch (const std::runtime_error& error) {
            const std::string code = error.what();
            const bool telling = code.rfind("CKR_", 0) != 0 || code.rfind("CKR_PIN_", 0) == 0 ||
                                 code == "CKR_DEVICE_REMOVED" || code == "CKR_TOKEN_NOT_PRESENT";
            if (!telling && !tokenStillPresent(library, session.slot()))
                throw std::runtime_error("CKR_DEVICE_REMOVED");
            throw;
        }
    }

    Pkcs11Library& library;
    const std::string& pin;
    const bool holderConfirmed;
    const CardLog& log;
    ScopedHsm hsm;
    const std::string signerCertificate;
    ScopedSession session;
    const std::optional<CK_FLAGS> flags;
    ScopedLogin login;
    const std::string keyId;
    const FoundKey key;
};

// Runs a signing operation, which holds the card for itself. On the card's last PIN try the card
// holder is asked with the card let go (listing goes on meanwhile); the operation then starts again
// from a fresh look at the token's flags.
template <typename Work>
auto withHolderConsent(const FinalTryConfirmation& confirm, const std::string& origin, Work work)
    -> decltype(work(false)) {
    bool confirmed = false;
    for (;;) {
        try {
            return work(confirmed);
        } catch (const FinalTryQuestion&) {
            if (confirmed) throw;
            askFinalTry(confirm, origin);
            confirmed = true;
        }
    }
}

}  // namespace

Signer::Signer(std::shared_ptr<Client> client, std::shared_ptr<ChildProcesses> children,
               FinalTryConfirmation finalTryConfirmation)
    : cards(std::move(client)),
      children(children ? std::move(children) : std::make_shared<ChildProcesses>()),
      finalTryConfirmation(std::move(finalTryConfirmation)) {}

Signer::~Signer() = default;

LocalHelper& Signer::helper(const std::lock_guard<std::mutex>&) {
    if (!localHelper) localHelper = std::make_shared<LocalHelper>(children);
    return *localHelper;
}

std::string Signer::signSignedInfo(const std::string& hsmType, const CertificateEntry& certificate,
                                   const std::string& signedInfo, const std::string& pin,
                                   const std::string& origin, const CardLog& log) {
    return withHolderConsent(finalTryConfirmation, origin, [&](bool holderConfirmed) {
        Client::Lock lock(*cards);
        SigningSession card(lock.getLibrary(hsmType), certificate, pin, holderConfirmed, log);
        const std::string signature = card.sign(signedInfo);
        // The page puts the signature beside the certificate it chose; the card's own certificate for
        // the key must agree too.
        card.verify({requestCertificate(certificate), card.cardCertificate()}, signedInfo, signature);
        return base64Encode(signature);
    });
}

std::string Signer::signDocument(const std::string& hsmType, const std::string& serviceType,
                                 const CertificateEntry& certificate, const std::string& signatureType,
                                 const std::string& document, const std::string& pin, const std::string& tag,
                                 const std::string& origin, const CardLog& log) {
    return signThroughHelper(
        hsmType, serviceType, certificate, pin, origin, log,
        [&](LocalHelper& helper) { return helper.sign(certificate.value, signatureType, document, tag); },
        [&](std::string& prepared, const std::string& signature, CK_KEY_TYPE keyType) {
            if (signatureType == "xml") {
                replaceSignaturePlaceholder(prepared, base64Encode(signature));
            } else if (signatureType == "pdf" && keyType == CKK_EC) {
                // The CMS holds a DER value, not the card's r||s: the lengths around it change with it.
                writePdfEcdsaSignature(prepared, signature);
            } else if (signatureType == "pdf") {
                writePdfSignature(prepared, signature);
            } else {
                throw std::runtime_error("SIGNATURE_ERROR");
            }
        });
}

std::string Signer::counterSignDocument(const std::string& hsmType, const std::string& serviceType,
                                        const CertificateEntry& certificate, const std::string& document,
                                        const std::string& pin, const std::string& origin,
                                        const CardLog& log) {
    return signThroughHelper(
        hsmType, serviceType, certificate, pin, origin, log,
        [&](LocalHelper& helper) { return helper.signCounter(certificate.value, document); },
        [](std::string& prepared, const std::string& signature, CK_KEY_TYPE) {
            replaceSignaturePlaceholder(prepared, base64Encode(signature));
        });
}

std::string Signer::signThroughHelper(
    const std::string& hsmType, const std::string& serviceType, const CertificateEntry& certificate,
    const std::string& pin, const std::string& origin, const CardLog& log,
    const std::function<HelperOutput(LocalHelper&)>& runHelper,
    const std::function<void(std::string&, const std::string&, CK_KEY_TYPE)>& place) {
    return withHolderConsent(finalTryConfirmation, origin, [&](bool holderConfirmed) {
        Client::Lock lock(*cards);
        SigningSession card(lock.getLibrary(hsmType), certificate, pin, holderConfirmed, log);
        if (!isLocalService(serviceType)) throw std::runtime_error("Not supported");

        HelperOutput prepared;
        {
            const std::lock_guard<std::mutex> helperLock(helperMutex);
            prepared = runHelper(helper(helperLock));
        }

        // Nothing to sign means the helper did not finish its work (a run cut short leaves the result
        // file without the data): the card would sign the hash of nothing and the document would be
        // worthless.
        if (prepared.data.empty()) throw std::runtime_error("SIGNATURE_ERROR");
        // An unsupported key is only found out here, after the helper has run.
        const std::string signature = card.sign(prepared.data);
        // The helper put the request's certificate into the document: the signature must verify with it.
        card.verify({requestCertificate(certificate)}, prepared.data, signature);
        place(prepared.result, signature, card.key.keyType);
        return std::move(prepared.result);
    });
}

std::vector<SignatureFinding> Signer::validateDocument(const std::string& serviceType,
                                                       const std::string& document) {
    if (!isLocalService(serviceType)) throw std::runtime_error("NOT_IMPLEMENTED_YET");
    // The card is not needed: validation never waits for card work, only for another helper run.
    const std::lock_guard<std::mutex> helperLock(helperMutex);
    return helper(helperLock).validate(document);
}

void Signer::replaceSignaturePlaceholder(std::string& document, const std::string& signature) {
    const size_t position =
        document.size() < xmlPlaceholderLength ? std::string::npos : document.find(xmlPlaceholder);
    if (position == std::string::npos) throw std::runtime_error("SIGNATURE_ERROR");
    document.replace(position, xmlPlaceholderLength, signature);
}

}  // namespace DigitalSignature::Gui

#include "signing/Signer.h"

#include "app/errors/ErrorCodes.h"
#include "card/PinGuard.h"
#include "card/ScopedResources.h"
#include "card/SignatureCheck.h"
#include "card/SigningCertificateCheck.h"
#include "common/Base64.h"
#include "platform/Process.h"
#include "signing/CardSigning.h"
#include "signing/LocalHelper.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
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

// Thrown at login time when the card holder must be asked for the PIN: the operation lets go of the
// card, asks, and starts again. Should it ever reach a page, it answers as a PIN entry given up.
class PinQuestion : public std::runtime_error {
public:
    PinQuestion() : std::runtime_error(pinEntryCancelledCode) {}
};

// Name and serial number of the certificate's subject (the certificate's own serial when the subject
// has none), for the PIN dialog.
void describeHolder(const std::string& der, PinPrompt& prompt) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), X509_free);
    if (!certificate) return;
    const auto entry = [&](int nid) {
        const X509_NAME* name = X509_get_subject_name(certificate.get());
        const int at = X509_NAME_get_index_by_NID(name, nid, -1);
        if (at < 0) return std::string();
        unsigned char* text = nullptr;
        const int length =
            ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
        if (length < 0) return std::string();
        std::string value(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
        OPENSSL_free(text);
        return value;
    };
    prompt.holderName = entry(NID_commonName);
    prompt.serialNumber = entry(NID_serialNumber);
    if (prompt.serialNumber.empty()) {
        const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
        static const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < serial->length; ++i) {
            prompt.serialNumber += digits[serial->data[i] >> 4];
            prompt.serialNumber += digits[serial->data[i] & 0xF];
        }
    }
}

// The card's answers to a PIN that the card holder may correct in the same dialog.
bool pinRefused(const std::string& code) {
    return code == "CKR_PIN_INCORRECT" || code == "CKR_PIN_INVALID" || code == "CKR_PIN_LEN_RANGE";
}

std::string textOf(const std::string& code) {
    const ErrorCode* row = findErrorCode(code);
    return row != nullptr && *row->text ? row->text : code;
}

// The PIN of one signing operation over all its tries: the page's text, or what the card holder types
// into the agent's dialog, which stays open from the first question to the operation's end. Every copy
// of a typed PIN is wiped when it is replaced and when the operation ends.
class PinTurns {
public:
    PinTurns(const PinSource& source, const PinEntry& entry, const std::string& origin)
        : source(source), entry(entry) {
        prompt.origin = origin;
        const SignedContent& content = source.content();
        prompt.content = content.kind;
        prompt.entryName = content.entryName;
        prompt.size = content.size;
        prompt.digestPrefix = content.digestPrefix;
    }
    ~PinTurns() {
        wipe(userPin);
        wipe(signaturePin);
    }
    PinTurns(const PinTurns&) = delete;
    PinTurns& operator=(const PinTurns&) = delete;

    bool holderTypes() const { return source.holderTypes(); }

    // Before the first question the card is open: who signs is read from its certificate for the key,
    // which must be there (the page chose the key from the card's listing).
    // True once done (at once for a page's PIN).
    bool learnHolder(Pkcs11Library& library, CK_SESSION_HANDLE session, const std::string& keyId) {
        if (!holderTypes() || holderKnown) return true;
        for (const TokenObject& object : library.findCertificates(session, CKO_CERTIFICATE)) {
            if (object.identifier != keyId) continue;
            describeHolder(object.value, prompt);
            holderKnown = true;
            return true;
        }
        throw std::runtime_error("KEY_NOT_FOUND");
    }

    // The PIN for a login as `userType`, the token's flags just read; the card holder is asked first
    // when no PIN typed for it is in hand (PinQuestion). On the last try a typed PIN counts only when the
    // dialog showed the warning as it was typed.
    const std::string& forLogin(CK_USER_TYPE userType, const std::optional<CK_FLAGS>& flags) {
        if (!holderTypes()) return source.pagePin();
        lastFlags = flags;
        const bool finalTry = flags && (*flags & CKF_USER_PIN_FINAL_TRY);
        if (userType == CKU_CONTEXT_SPECIFIC && wantSignaturePin) {
            if (signaturePin.empty()) throw PinQuestion();
            return signaturePin;
        }
        if (userPin.empty() || (finalTry && !userPinOnFinalTry)) {
            wipe(userPin);
            throw PinQuestion();
        }
        return userPin;
    }

    // The card refused a typed PIN: the card holder is asked again, with the card's answer and the
    // tries left. A key's login that refuses the user's PIN wants the key's own PIN.
    void refused(const std::string& code, CK_USER_TYPE userType, Pkcs11Library& library, CK_SLOT_ID slot) {
        if (!holderTypes() || !pinRefused(code)) return;
        try {
            lastFlags = library.tokenFlags(slot);
        } catch (const std::exception&) {
            lastFlags.reset();
        }
        if (userType == CKU_CONTEXT_SPECIFIC && !wantSignaturePin) {
            wantSignaturePin = true;
            prompt.cardAnswer.clear();
        } else {
            prompt.cardAnswer = textOf(code);
            wipe(userType == CKU_CONTEXT_SPECIFIC ? signaturePin : userPin);
        }
        throw PinQuestion();
    }

    // With the card let go: asks the card holder and keeps what was typed.
    void ask() {
        if (!dialog) open();
        prompt.pinPad = false;
        prompt.signaturePin = wantSignaturePin;
        // The token's flags count the user PIN's tries only.
        prompt.countLow = !wantSignaturePin && lastFlags && (*lastFlags & CKF_USER_PIN_COUNT_LOW);
        prompt.finalTry = !wantSignaturePin && lastFlags && (*lastFlags & CKF_USER_PIN_FINAL_TRY);
        std::string typed;
        const PinEntryStatus status = dialog->ask(prompt, typed);
        if (status != PinEntryStatus::entered) {
            wipe(typed);
            dialog.reset();
            throw std::runtime_error(status == PinEntryStatus::timedOut ? pinEntryTimedOutCode
                                                                        : pinEntryCancelledCode);
        }
        std::string& kept = wantSignaturePin ? signaturePin : userPin;
        wipe(kept);
        kept.swap(typed);
        if (!wantSignaturePin) userPinOnFinalTry = prompt.finalTry;
        prompt.cardAnswer.clear();
    }

    // The reader's keypad takes the PIN: the card holder sees the dialog without a field until
    // pinPadDone.
    void showPinPad(const std::optional<CK_FLAGS>& flags) {
        if (!holderTypes()) return;
        if (!dialog) open();
        prompt.pinPad = true;
        prompt.countLow = flags && (*flags & CKF_USER_PIN_COUNT_LOW);
        prompt.finalTry = flags && (*flags & CKF_USER_PIN_FINAL_TRY);
        dialog->showPinPad(prompt);
    }
    void pinPadDone() noexcept { dialog.reset(); }

private:
    void open() {
        if (!entry) throw std::runtime_error(pinEntryCancelledCode);
        dialog = entry();
        if (!dialog) throw std::runtime_error(pinEntryCancelledCode);
    }

    const PinSource& source;
    const PinEntry& entry;
    PinPrompt prompt;
    bool holderKnown = false;
    std::optional<CK_FLAGS> lastFlags;
    std::unique_ptr<PinDialog> dialog;
    std::string userPin;
    bool userPinOnFinalTry = false;
    bool wantSignaturePin = false;
    std::string signaturePin;
};

// The card opened for signing: module initialized, a session on the first token, the user logged
// in and the certificate's private key found. Closed in reverse order on every path.
struct SigningSession {
    SigningSession(Pkcs11Library& library, const CertificateEntry& certificate, PinTurns& pin,
                   bool holderConfirmed, const CardLog& log)
        : library(library),
          pin(pin),
          // A PIN typed into the dialog that warned of the last try is the card holder's consent.
          holderConfirmed(holderConfirmed || pin.holderTypes()),
          log(log),
          hsm(library),
          signerCertificate(fitCertificate(library, certificate)),
          session(library, 0),
          flags(guardPinTry(library, session.slot(), this->holderConfirmed)),
          keyId(base64Decode(certificate.keyId)),
          // Checks that need no PIN come before the login: a request they refuse never asks for one.
          holderKnown(pin.learnHolder(library, session.handle(), keyId)),
          login(library, session.handle(), [this] { logIn(CKU_USER, flags); }),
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

    void logIn(CK_USER_TYPE userType, const std::optional<CK_FLAGS>& current) {
        if (onPinPad()) {
            if (log) log(pinPadLine);
            pin.showPinPad(current);
            struct Done {
                PinTurns& pin;
                ~Done() { pin.pinPadDone(); }
            } done{pin};
            tryPin(library, session.handle(), session.slot(), userType, nullptr);
            return;
        }
        const std::string& text = pin.forLogin(userType, current);
        try {
            tryPin(library, session.handle(), session.slot(), userType, &text);
        } catch (const std::runtime_error& error) {
            pin.refused(error.what(), userType, library, session.slot());
            throw;
        }
    }

    // A key that asks for its PIN before every signature (CKA_ALWAYS_AUTHENTICATE) gets it right after
    // C_SignInit. That login spends a try like the user's, so the token's flags are read before it.
    void logInForKey() {
        if (!library.alwaysAuthenticate(session.handle(), key.handle)) return;
        logIn(CKU_CONTEXT_SPECIFIC, guardPinTry(library, session.slot(), holderConfirmed));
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
    PinTurns& pin;
    const bool holderConfirmed;
    const CardLog& log;
    ScopedHsm hsm;
    const std::string signerCertificate;
    ScopedSession session;
    const std::optional<CK_FLAGS> flags;
    const std::string keyId;
    const bool holderKnown;
    ScopedLogin login;
    const FoundKey key;
};

// Runs a signing operation, which holds the card for itself. Whenever the card holder must be asked
// (the last try of a page's PIN, or the PIN itself) the card is let go first (listing goes on
// meanwhile); the operation then starts again from a fresh look at the token's flags.
template <typename Work>
auto withHolder(const FinalTryConfirmation& confirm, PinTurns& pin, const std::string& origin, Work work)
    -> decltype(work(false)) {
    bool confirmed = false;
    for (;;) {
        try {
            return work(confirmed);
        } catch (const FinalTryQuestion&) {
            if (confirmed) throw;
            askFinalTry(confirm, origin);
            confirmed = true;
        } catch (const PinQuestion&) {
            pin.ask();
        }
    }
}

}  // namespace

SignedContent describeSignedContent(std::string kind, const std::string& bytes, std::string entryName) {
    SignedContent content;
    content.kind = std::move(kind);
    content.entryName = std::move(entryName);
    content.size = bytes.size();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SIGNATURE_ERROR");
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
        content.digestPrefix += digits[digest[i] >> 4];
        content.digestPrefix += digits[digest[i] & 0xF];
    }
    return content;
}

PinSource::PinSource(const std::string& pagePin) : pin(pagePin) {}

PinSource::PinSource(const char* pagePin) : pin(pagePin) {}

PinSource PinSource::fromHolder(SignedContent content) {
    PinSource source;
    source.fromHolderDialog = true;
    source.signedContent = std::move(content);
    return source;
}

PinSource::PinSource(PinSource&& other) noexcept
    : fromHolderDialog(other.fromHolderDialog),
      pin(std::move(other.pin)),
      signedContent(std::move(other.signedContent)) {
    wipe(other.pin);
}

PinSource::~PinSource() {
    wipe(pin);
}

Signer::Signer(std::shared_ptr<Client> client, std::shared_ptr<ChildProcesses> children,
               FinalTryConfirmation finalTryConfirmation, PinEntry pinEntry)
    : cards(std::move(client)),
      children(children ? std::move(children) : std::make_shared<ChildProcesses>()),
      finalTryConfirmation(std::move(finalTryConfirmation)),
      pinEntry(std::move(pinEntry)) {}

Signer::~Signer() = default;

LocalHelper& Signer::helper(const std::lock_guard<std::mutex>&) {
    if (!localHelper) localHelper = std::make_shared<LocalHelper>(children);
    return *localHelper;
}

std::string Signer::signSignedInfo(const std::string& hsmType, const CertificateEntry& certificate,
                                   const std::string& signedInfo, const PinSource& pin,
                                   const std::string& origin, const CardLog& log) {
    PinTurns turns(pin, pinEntry, origin);
    return withHolder(finalTryConfirmation, turns, origin, [&](bool holderConfirmed) {
        Client::Lock lock(*cards);
        SigningSession card(lock.getLibrary(hsmType), certificate, turns, holderConfirmed, log);
        const std::string signature = card.sign(signedInfo);
        // The page puts the signature beside the certificate it chose; the card's own certificate for
        // the key must agree too.
        card.verify({requestCertificate(certificate), card.cardCertificate()}, signedInfo, signature);
        return base64Encode(signature);
    });
}

std::string Signer::signDocument(const std::string& hsmType, const std::string& serviceType,
                                 const CertificateEntry& certificate, const std::string& signatureType,
                                 const std::string& document, const PinSource& pin, const std::string& tag,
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
                                        const PinSource& pin, const std::string& origin, const CardLog& log) {
    return signThroughHelper(
        hsmType, serviceType, certificate, pin, origin, log,
        [&](LocalHelper& helper) { return helper.signCounter(certificate.value, document); },
        [](std::string& prepared, const std::string& signature, CK_KEY_TYPE) {
            replaceSignaturePlaceholder(prepared, base64Encode(signature));
        });
}

std::string Signer::signThroughHelper(
    const std::string& hsmType, const std::string& serviceType, const CertificateEntry& certificate,
    const PinSource& pin, const std::string& origin, const CardLog& log,
    const std::function<HelperOutput(LocalHelper&)>& runHelper,
    const std::function<void(std::string&, const std::string&, CK_KEY_TYPE)>& place) {
    PinTurns turns(pin, pinEntry, origin);
    // Prepared once: a key that asks the card holder for its own PIN after the helper ran starts the
    // card work again, not the helper.
    std::optional<HelperOutput> prepared;
    return withHolder(finalTryConfirmation, turns, origin, [&](bool holderConfirmed) {
        Client::Lock lock(*cards);
        SigningSession card(lock.getLibrary(hsmType), certificate, turns, holderConfirmed, log);
        if (!isLocalService(serviceType)) throw std::runtime_error("Not supported");

        if (!prepared) {
            const std::lock_guard<std::mutex> helperLock(helperMutex);
            prepared = runHelper(helper(helperLock));
        }

        // Nothing to sign means the helper did not finish its work (a run cut short leaves the result
        // file without the data): the card would sign the hash of nothing and the document would be
        // worthless.
        if (prepared->data.empty()) throw std::runtime_error("SIGNATURE_ERROR");
        // An unsupported key is only found out here, after the helper has run.
        const std::string signature = card.sign(prepared->data);
        // The helper put the request's certificate into the document: the signature must verify with it.
        card.verify({requestCertificate(certificate)}, prepared->data, signature);
        place(prepared->result, signature, card.key.keyType);
        return std::move(prepared->result);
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

#pragma once

#include "card/Client.h"
#include "common/FinalTryQuestion.h"
#include "common/PinEntry.h"
#include "signing/ValidationReport.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

class ChildProcesses;

// Lines for the activity log of the request, written while the card works (a PIN pad asking).
using CardLog = std::function<void(const std::string&)>;
class LocalHelper;
struct HelperOutput;

// What a request signs, as the card holder is told when the agent asks for the PIN.
struct SignedContent {
    // "XML belgesi", "PDF belgesi", "karşı imza" or "SignedInfo (ham veri)".
    std::string kind;
    // The zip entry's name when the document came zipped.
    std::string entryName;
    std::size_t size = 0;
    // The first 8 bytes of the SHA-256 of the bytes, in hexadecimal.
    std::string digestPrefix;
};
// Described from the bytes the card signs over: the document as it is signed (unzipped, decoded) or
// the SignedInfo.
SignedContent describeSignedContent(std::string kind, const std::string& bytes, std::string entryName = {});

// Where a signing request's PIN comes from: the page's text, or the card holder, whom the signing
// flow asks in the agent's own dialog at login time, with the card let go.
class PinSource {
public:
    // The page's PIN; implicit, so that a caller with the page's text passes it as it is.
    PinSource(const std::string& pagePin);
    PinSource(const char* pagePin);
    static PinSource fromHolder(SignedContent content);
    PinSource(PinSource&& other) noexcept;
    PinSource& operator=(PinSource&&) = delete;
    PinSource(const PinSource&) = delete;
    ~PinSource();

    bool holderTypes() const { return fromHolderDialog; }
    const std::string& pagePin() const { return pin; }
    const SignedContent& content() const { return signedContent; }

private:
    PinSource() = default;
    bool fromHolderDialog = false;
    std::string pin;
    SignedContent signedContent;
};

// The signing flows on the cards of one Client: SignedInfo, whole documents, counter-signatures and
// the validation of documents, with the Java helper they share. Card work holds the Client's lock,
// helper runs `helperMutex`.
class Signer {
public:
    // Helper runs start their processes as `children` (a group of the Signer's own when none is given);
    // `finalTryConfirmation` asks the card holder on the card's last PIN try of a page's PIN (without it
    // the PIN is not tried then); `pinEntry` opens the dialog where the card holder types the PIN when
    // the page sent none (without it such a request is PIN_ENTRY_CANCELLED: nobody can be asked).
    explicit Signer(std::shared_ptr<Client> client, std::shared_ptr<ChildProcesses> children = nullptr,
                    FinalTryConfirmation finalTryConfirmation = nullptr, PinEntry pinEntry = nullptr);
    virtual ~Signer();
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // The cards this Signer works on; the listing is theirs.
    Client& client() { return *cards; }

    // `origin` names the page that sent the request, for the card holder's confirmation on the card's
    // last PIN try and in the PIN dialog. The card's signature is checked against the certificate before
    // anything is returned (SIGNATURE_CERTIFICATE_MISMATCH).
    std::string signSignedInfo(const std::string& hsmType, const CertificateEntry& certificate,
                               const std::string& signedInfo, const PinSource& pin,
                               const std::string& origin = std::string(), const CardLog& log = nullptr);
    std::string signDocument(const std::string& hsmType, const std::string& serviceType,
                             const CertificateEntry& certificate, const std::string& signatureType,
                             const std::string& document, const PinSource& pin, const std::string& tag,
                             const std::string& origin = std::string(), const CardLog& log = nullptr);
    std::string counterSignDocument(const std::string& hsmType, const std::string& serviceType,
                                    const CertificateEntry& certificate, const std::string& document,
                                    const PinSource& pin, const std::string& origin = std::string(),
                                    const CardLog& log = nullptr);
    std::vector<SignatureFinding> validateDocument(const std::string& serviceType,
                                                   const std::string& document);

    static void replaceSignaturePlaceholder(std::string& document, const std::string& signature);

private:
    // The card is opened and the key found before the helper runs, so a wrong PIN never starts it;
    // `place` puts the card's signature, made with a key of the given type, into the helper's prepared
    // document.
    std::string signThroughHelper(
        const std::string& hsmType, const std::string& serviceType, const CertificateEntry& certificate,
        const PinSource& pin, const std::string& origin, const CardLog& log,
        const std::function<HelperOutput(LocalHelper&)>& runHelper,
        const std::function<void(std::string&, const std::string&, CK_KEY_TYPE)>& place);
    // Made on first use; the caller holds `helperMutex`.
    LocalHelper& helper(const std::lock_guard<std::mutex>& held);

    std::shared_ptr<Client> cards;
    std::shared_ptr<ChildProcesses> children;
    const FinalTryConfirmation finalTryConfirmation;
    const PinEntry pinEntry;
    // Helper runs, one at a time; taken after the Client's lock when both are held. Validation takes
    // only this one: it never waits for card work.
    std::mutex helperMutex;
    std::shared_ptr<LocalHelper> localHelper;
};

}  // namespace DigitalSignature::Gui

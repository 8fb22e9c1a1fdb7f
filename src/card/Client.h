#pragma once

#include "card/CardLock.h"
#include "card/PinGuard.h"
#include "card/Pkcs11Library.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

class ChildProcesses;
class LocalHelper;
struct HelperOutput;

// One certificate of a card, both texts Base64; also the certificate object of signing requests.
struct CertificateEntry {
    std::string keyId;
    std::string value;
};

// Lines for the activity log of the request, written while the card works (a PIN pad asking).
using CardLog = std::function<void(const std::string&)>;

// The request handlers' single door to the cards and to the Java helper. Card work of all requests is
// serialised on `mutex`, with bounded waits; helper runs on `helperMutex`.
class Client {
public:
    // Helper runs start their processes as `children` (a group of the Client's own when none is given);
    // `finalTryConfirmation` asks the card holder on the card's last PIN try (without it the PIN is
    // not tried then).
    explicit Client(std::shared_ptr<ChildProcesses> children = nullptr,
                    FinalTryConfirmation finalTryConfirmation = nullptr);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Caller holds `mutex`. Loads the module of the card type on first use and keeps it.
    Pkcs11Library& getLibrary(const std::string& hsmType);

    std::vector<CertificateEntry> listCertificates(const std::string& hsmType);

    // Signing operations (defined with the signing subsystem). `origin` names the page that sent the
    // PIN, for the card holder's confirmation on the card's last PIN try. The card's signature is
    // checked against the certificate before anything is returned (SIGNATURE_CERTIFICATE_MISMATCH).
    std::string signSignedInfo(const std::string& hsmType, const CertificateEntry& certificate,
                               const std::string& signedInfo, const std::string& pin,
                               const std::string& origin = std::string(), const CardLog& log = nullptr);
    std::string signDocument(const std::string& hsmType, const std::string& serviceType,
                             const CertificateEntry& certificate, const std::string& signatureType,
                             const std::string& document, const std::string& pin, const std::string& tag,
                             const std::string& origin = std::string(), const CardLog& log = nullptr);
    std::string counterSignDocument(const std::string& hsmType, const std::string& serviceType,
                                    const CertificateEntry& certificate, const std::string& document,
                                    const std::string& pin, const std::string& origin = std::string(),
                                    const CardLog& log = nullptr);

    std::vector<std::string> validateDocument(const std::string& serviceType, const std::string& document);
    static void replaceSignaturePlaceholder(std::string& document, const std::string& signature);

    // Module file name of a card type, or UNKNOWN_HSM_TYPE.
    static std::string moduleFileName(const std::string& hsmType);

private:
    // The card is opened and the key found before the helper runs, so a wrong PIN never starts it;
    // `place` puts the card's signature into the helper's prepared document.
    std::string signThroughHelper(const std::string& hsmType, const std::string& serviceType,
                                  const CertificateEntry& certificate, const std::string& pin,
                                  const std::string& origin, const CardLog& log,
                                  const std::function<HelperOutput(LocalHelper&)>& runHelper,
                                  const std::function<void(std::string&, const std::string&)>& place);

    std::map<std::string, Pkcs11Library> libraries;
    std::shared_ptr<ChildProcesses> children;
    const FinalTryConfirmation finalTryConfirmation;

public:
    CardLock mutex;  // recursive
    // Helper runs, one at a time; taken after `mutex` when both are held.
    std::mutex helperMutex;
    std::shared_ptr<LocalHelper> localHelper;
};

}  // namespace DigitalSignature::Gui

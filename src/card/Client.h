#pragma once

#include "card/CardLock.h"
#include "card/Pkcs11Library.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

class ChildProcesses;

// One certificate of a card, both texts Base64; also the certificate object of signing requests.
struct CertificateEntry {
    std::string keyId;
    std::string value;
};

// The request handlers' single door to the cards: the card-type table, the registry of the modules
// loaded, and the one lock that serialises the card work and the Java helper runs of all requests.
class Client {
public:
    // Card hosts start as `children` (a group of the Client's own when none is given), so stopping the
    // service ends them with the helpers.
    explicit Client(std::shared_ptr<ChildProcesses> children = nullptr);
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Holds the Client's lock while it lives, and is the only way to a module. The lock is recursive:
    // a thread that holds it may take it again. Waiting is bounded (CardLock): a busy card answers
    // SMART_CARD_BUSY.
    class Lock {
    public:
        explicit Lock(Client& client);
        // Takes the lock only when it is free at once: see ownsLock().
        Lock(Client& client, std::try_to_lock_t);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool ownsLock() const { return owned; }
        // Loads the module of the card type on first use and keeps it.
        Pkcs11Library& getLibrary(const std::string& hsmType);

    private:
        Client& client;
        const bool owned;
    };

    std::vector<CertificateEntry> listCertificates(const std::string& hsmType);

    // Module file name of a card type, or UNKNOWN_HSM_TYPE.
    static std::string moduleFileName(const std::string& hsmType);

private:
    std::shared_ptr<ChildProcesses> children;
    std::map<std::string, Pkcs11Library> libraries;
    CardLock mutex;  // recursive, bounded waits
};

}  // namespace DigitalSignature::Gui

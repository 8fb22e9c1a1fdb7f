/*
 * Picks the PKCS#11 module for a card type and lists the certificates of a card through it. Loaded
 * modules stay in one map, which is reached only through a Lock, so the card lock guards both the
 * map and the work done with its entries. A request takes the Lock, gets the library from it, and
 * keeps the Lock until its last call on that library.
 */
#include "card/Client.h"

#include "card/ScopedResources.h"
#include "common/Base64.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

struct CardType {
    const char* hsmType;
    const char* moduleFileName;
};

// Compared byte for byte against the whole hsmtype value; the empty value is the default card.
constexpr CardType cardTypes[] = {
#ifdef _WIN32
    {"", "akisp11.dll"},           {"akis", "akisp11.dll"},     {"gemsafe", "gclib.dll"},
    {"seimens", "siecap11.dll"},   {"starcos", "aetpkss1.dll"}, {"aladdin", "eTPKCS11.dll"},
    {"keyper", "bp201w32HSM.dll"},
#else
    {"", "libakisp11.so"},           {"akis", "libakisp11.so"},    {"gemsafe", "libgclib.so"},
    {"seimens", "libsiecap11.so"},   {"starcos", "libaetpkss.so"}, {"aladdin", "libeTPkcs11.so"},
    {"keyper", "libbp201w32HSM.so"},
#endif
};

}  // namespace

Client::Client() = default;

Client::~Client() = default;

std::string Client::moduleFileName(const std::string& hsmType) {
    for (const auto& cardType : cardTypes) {
        if (hsmType == cardType.hsmType) return cardType.moduleFileName;
    }
    throw std::runtime_error("UNKNOWN_HSM_TYPE");
}

// If the wait is refused, the exception leaves the constructor and the destructor never runs, so a
// lock that was not taken is not released.
Client::Lock::Lock(Client& client) : client(client), owned(true) {
    client.mutex.lock();
}

Client::Lock::Lock(Client& client, std::try_to_lock_t) : client(client), owned(client.mutex.tryLock()) {}

// A failed try must release nothing: the thread may since have taken the lock through another
// Lock, whose level would be lost.
Client::Lock::~Lock() {
    if (owned) client.mutex.unlock();
}

Pkcs11Library& Client::Lock::getLibrary(const std::string& hsmType) {
    if (!owned) throw std::logic_error("the Client's lock is not held");
    const std::string fileName = moduleFileName(hsmType);
    auto& libraries = client.libraries;
    // Keyed by file name, so the empty type and "akis" share one module. Map entries do not move,
    // so returned references survive later insertions.
    auto [entry, inserted] = libraries.try_emplace(fileName);
    if (!inserted) return entry->second;
    try {
        entry->second.load(fileName);
    } catch (...) {
        // A module that failed to load leaves no trace, so a later request tries again.
        libraries.erase(entry);
        throw;
    }
    return entry->second;
}

std::vector<CertificateEntry> Client::listCertificates(const std::string& hsmType) {
    // Destruction runs in reverse: the session goes first, then the ScopedHsm, and the lock last,
    // so no other request gets in before both are gone.
    Lock lock(*this);
    Pkcs11Library& library = lock.getLibrary(hsmType);
    ScopedHsm hsm(library);
    ScopedSession session(library, 0);
    const std::vector<TokenObject> objects = library.findCertificates(session.handle(), CKO_CERTIFICATE);

    std::vector<CertificateEntry> entries;
    entries.reserve(objects.size());
    for (const auto& object : objects)
        entries.push_back({base64Encode(object.identifier), base64Encode(object.value)});
    return entries;
}

}  // namespace DigitalSignature::Gui

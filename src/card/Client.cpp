#include "card/Client.h"

#include "card/ScopedResources.h"
#include "common/Base64.h"
#include "platform/Process.h"

#include <stdexcept>
#include <utility>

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

Client::Client(std::shared_ptr<ChildProcesses> children, FinalTryConfirmation finalTryConfirmation)
    : children(children ? std::move(children) : std::make_shared<ChildProcesses>()),
      finalTryConfirmation(std::move(finalTryConfirmation)) {}

Client::~Client() = default;

std::string Client::moduleFileName(const std::string& hsmType) {
    for (const auto& cardType : cardTypes) {
        if (hsmType == cardType.hsmType) return cardType.moduleFileName;
    }
    throw std::runtime_error("UNKNOWN_HSM_TYPE");
}

Pkcs11Library& Client::getLibrary(const std::string& hsmType) {
    const std::string fileName = moduleFileName(hsmType);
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
    CardLock::Hold hold(mutex);
    Pkcs11Library& library = getLibrary(hsmType);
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

#include "signing/CardSigning.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

std::string signWithCard(Pkcs11Library& library, CK_SESSION_HANDLE session, const FoundKey& key,
                         const std::string& data, const Pkcs11Library::AfterSignInit& afterSignInit) {
    switch (key.keyType) {
        case CKK_RSA:
            return library.signRsa(session, key.handle, data, afterSignInit);
        case CKK_EC:
            return library.signEcdsa(session, key.handle, data, afterSignInit);
        default:
            throw std::runtime_error("UNSUPPORTED_KEY_TYPE");
    }
}

void writePdfSignature(std::string& document, const std::string& signature) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(signature.size() * 2);
    for (const unsigned char byte : signature) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    const size_t position = document.find(std::string(hex.size(), '7'));
    if (position == std::string::npos) throw std::runtime_error("SIGNATURE_ERROR");
    document.replace(position, hex.size(), hex);
}

}  // namespace DigitalSignature::Gui

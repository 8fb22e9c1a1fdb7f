/*
 * Turns signatures made on the card into the bytes a PDF needs. One function picks the card
 * mechanism by key type; the two PDF writers then overwrite a run of "7" digits that was reserved
 * in the document beforehand. Both writers keep the document's length, because byte ranges already
 * written into it depend on that.
 */
#include "signing/CardSigning.h"

#include "signing/CmsSignatureValue.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

namespace {

const char hexDigits[] = "0123456789abcdef";

std::string toHex(const std::string& bytes) {
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        hex += hexDigits[byte >> 4];
        hex += hexDigits[byte & 0x0F];
    }
    return hex;
}

// The value of one hexadecimal digit in either case, or -1, which is what stops the backward scan
// for the start of the /Contents string.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

[[noreturn]] void signatureError() {
    throw std::runtime_error("SIGNATURE_ERROR");
}

}  // namespace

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
    const std::string hex = toHex(signature);
    // The signature's own length sets the run looked for: 256 bytes need 512 digits in a row, and
    // a shorter run is no match.
    const size_t position = document.find(std::string(hex.size(), '7'));
    if (position == std::string::npos) throw std::runtime_error("SIGNATURE_ERROR");
    document.replace(position, hex.size(), hex);
}

void writePdfEcdsaSignature(std::string& document, const std::string& signature) {
    const std::string value = ecdsaSignatureDer(signature);
    // For a 96-byte signature half is 48, so each INTEGER takes up to 51 bytes and the whole value
    // up to 104: a run of 208 digits.
    const size_t reserved = maximumEcdsaDerLength(signature.size() / 2);
    const size_t run = document.find(std::string(2 * reserved, '7'));
    if (run == std::string::npos) signatureError();
    const size_t runEnd = run + 2 * reserved;
    // The placeholder closes the CMS, which starts the /Contents string: hexadecimal digits back to
    // "<", then at most "0" padding up to ">".
    size_t start = run;
    while (start > 0 && hexValue(document[start - 1]) >= 0) --start;
    size_t end = runEnd;
    while (end < document.size() && document[end] == '0') ++end;
    // A second "<" would open a dictionary, not a string. The size test comes before document[end]
    // is read, and start is at least 2 for the search below.
    if (start < 2 || document[start - 1] != '<' || document[start - 2] == '<' || (runEnd - start) % 2 != 0 ||
        end == document.size() || document[end] != '>')
        signatureError();
    const size_t name = document.find_last_not_of(" \t\r\n\f", start - 2);
    const std::string contentsKey = "/Contents";
    if (name == std::string::npos || name + 1 < contentsKey.size() ||
        document.compare(name + 1 - contentsKey.size(), contentsKey.size(), contentsKey) != 0)
        signatureError();

    std::string cms;
    cms.reserve((runEnd - start) / 2);
    // Every digit here passed hexValue in the scan or belongs to the run, so no -1 gets in.
    for (size_t i = start; i < runEnd; i += 2)
        cms += static_cast<char>(hexValue(document[i]) << 4 | hexValue(document[i + 1]));
    const std::string hex = toHex(withCmsSignatureValue(cms, reserved, value));
    // DER lengths only shrink with the value, so the CMS fits where the helper's stood.
    if (hex.size() > end - start) signatureError();
    const size_t length = document.size();
    document.replace(start, hex.size(), hex);
    document.replace(start + hex.size(), end - start - hex.size(), end - start - hex.size(), '0');
    // The byte ranges the helper wrote hold only if the gap stayed where it was, whole.
    if (document.size() != length || document[end] != '>' || document.find('7', start + hex.size()) < end)
        signatureError();
}

}  // namespace DigitalSignature::Gui

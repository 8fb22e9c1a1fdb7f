/*
 * Gives the card tests their common tools: control of a fault module, file and hash helpers, a
 * shell runner and self-signed certificates. FakeModule writes a script into its own folder and
 * points two environment variables at that script and at a call log. The log queries open the log
 * afresh at each call, so a test sees what has been written up to then. The certificate maker
 * fills an X509 step by step, signs it last and returns its DER bytes. A thrown exception becomes
 * comparable text through errorOf.
 */
#include "CardTestSupport.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace DigitalSignature::Gui::Testing {

// The script is on disk before the variables name it. The environment belongs to the whole
// process, so only one FakeModule should be alive at a time: a second one redirects both paths,
// and whichever is destroyed first removes them for both.
FakeModule::FakeModule(const std::string& text) {
    script(text);
    setenv("FAKEP11_SCRIPT", folder.filePath("script").c_str(), 1);
    setenv("FAKEP11_LOG", folder.filePath("calls.log").c_str(), 1);
}

FakeModule::~FakeModule() {
    unsetenv("FAKEP11_SCRIPT");
    unsetenv("FAKEP11_LOG");
}

void FakeModule::script(const std::string& text) {
    writeFile(folder.filePath("script"), text);
}

// A log that does not exist yet fails to open and gives an empty list, not an error.
std::vector<std::string> FakeModule::lines() const {
    std::ifstream in(folder.filePath("calls.log"));
    std::vector<std::string> result;
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::vector<std::string> FakeModule::calls() const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        // Cuts at the first space, so "C_Initialize args=null rv=0x0" gives "C_Initialize"; a line
        // without a space is kept whole. Lines such as "load" are left out.
        if (line.rfind("C_", 0) == 0) result.push_back(line.substr(0, line.find(' ')));
    }
    return result;
}

std::vector<std::string> FakeModule::linesOf(const std::string& function) const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
        // The added space makes the name match in full: asking for C_Sign does not also return
        // C_SignInit lines.
        if (line.rfind(function + " ", 0) == 0) result.push_back(line);
    }
    return result;
}

void FakeModule::clearLog() const {
    std::remove(folder.filePath("calls.log").c_str());
}

std::string logField(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    for (std::string word; words >> word;) {
        // The "=" belongs to the match, so key "rv" finds "rv=0x0" and returns "0x0" but passes
        // over a word like "rvx=1". The first match wins, and a value ends at the next whitespace.
        if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
    }
    return "";
}

void installCopy(const std::string& source, const std::string& target) {
    // The partial copy lies beside the target, so the rename stays in one directory and swaps the
    // finished file in as a single step. A partial file left by an earlier run is overwritten.
    const std::string partial = target + ".partial";
    std::filesystem::copy_file(source, partial, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(partial, target);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The bytes must be unsigned: a negative char shifted right would index before the digits.
    // Byte 0xC3 gives "c3".
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

namespace {

// Returns the raw hash bytes, 32 for SHA-256 and 48 for SHA-384; toHex makes them readable.
std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), out, &length, md, nullptr);
    return std::string(reinterpret_cast<const char*>(out), length);
}

// The free function is a template argument, so the deleter holds no state and each OpenSSL type
// gets its own owner that also frees when a later step throws.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

}  // namespace

std::string sha256(const std::string& data) {
    return digest(EVP_sha256(), data);
}
std::string sha384(const std::string& data) {
    return digest(EVP_sha384(), data);
}

std::string commandOutput(const std::string& command, int* status) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string output;
    char buffer[4096];
    // Appends by count, so zero bytes in the output survive. Reading to the end before pclose also
    // keeps the command from blocking on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int result = pclose(pipe);
    // The status is the exit code only after a normal exit; a command ended by a signal reports
    // -1.
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

std::string makeCertificateDer(const CertificateFields& fields) {
    // Generated at the first call and shared by all later certificates, which therefore carry the
    // same public key.
    static const KeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 4242);

    // Points into the certificate, which keeps ownership: entries added here change it directly
    // and the name must not be freed.
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_NID(subject, NID_countryName, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("TR"), -1, -1, 0);
    if (fields.serialNumber) {
        X509_NAME_add_entry_by_NID(subject, NID_serialNumber, V_ASN1_PRINTABLESTRING,
                                   reinterpret_cast<const unsigned char*>(fields.serialNumber->data()),
                                   static_cast<int>(fields.serialNumber->size()), -1, 0);
    }
    if (fields.commonName) {
        // A plain string type, not MBSTRING_*: OpenSSL then keeps the bytes without the 64-byte limit.
        X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(fields.commonName->data()),
                                   static_cast<int>(fields.commonName->size()), -1, 0);
    }
    // Copies the name, so it has to come after the last subject entry for issuer and subject to be
    // equal.
    X509_set_issuer_name(certificate.get(), subject);
    if (!ASN1_TIME_set_string(X509_getm_notBefore(certificate.get()), fields.notBefore.c_str()) ||
        !ASN1_TIME_set_string(X509_getm_notAfter(certificate.get()), fields.notAfter.c_str()))
        throw std::runtime_error("bad time text");
    X509_set_pubkey(certificate.get(), key.get());

    if (fields.keyUsage) {
        ExtensionPtr extension(
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, fields.keyUsage->c_str()));
        if (!extension) throw std::runtime_error("bad key usage text");
        X509_add_ext(certificate.get(), extension.get(), -1);
    }
    // Bypasses OpenSSL's key usage encoder so that malformed content can get in. This adds an
    // extension of its own, so setting keyUsage as well would put two into the certificate.
    if (fields.rawKeyUsageDer) {
        ASN1_OCTET_STRING* content = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(content, reinterpret_cast<const unsigned char*>(fields.rawKeyUsageDer->data()),
                              static_cast<int>(fields.rawKeyUsageDer->size()));
        ExtensionPtr extension(X509_EXTENSION_create_by_NID(nullptr, NID_key_usage, 0, content));
        // The extension has taken its own copy of the content, so this one can go at once.
        ASN1_OCTET_STRING_free(content);
        X509_add_ext(certificate.get(), extension.get(), -1);
    }
    // The signature covers the fields and extensions, so nothing may be changed after this point.
    if (!X509_sign(certificate.get(), key.get(), EVP_sha256())) throw std::runtime_error("X509_sign failed");

    // A null pointer makes i2d_X509 allocate the buffer, which must then be released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// Catches only what derives from std::exception; anything else passes through to the caller.
std::string errorOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace DigitalSignature::Gui::Testing

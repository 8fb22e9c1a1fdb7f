// Card access against the SoftHSM2 token of the `softhsm` fixture, its module on LD_LIBRARY_PATH
// as libakisp11.so (the default card type).

#include "Crypto.h"
#include "Failures.h"
#include "Files.h"
#include "SoftHsmToken.h"
#include "card/CertificateDescription.h"
#include "card/Client.h"
#include "card/ScopedResources.h"
#include "common/Base64.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/JSON/Array.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

using namespace DigitalSignature::Gui;
using namespace DigitalSignature::Gui::Testing;

namespace {

using SoftHsmTest = SoftHsmTokenTest;

// Strips blanks and line ends on both sides. Text with nothing else in it has to be answered
// first, because there would be no position to cut from.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// What `openssl x509` says about a certificate file, in the terms of the certificate object.
struct OpensslView {
    // A text stays empty when the certificate has no such entry, which is what the test expects
    // for the serial of the EC certificate.
    std::string commonName, serial, validFrom, expiresOn;
    std::vector<std::string> keyUsage;
};

// Runs openssl three times, for subject, dates and key usage, and reads the printed text. The path
// is put between single quotes for the shell, so it must not contain one itself.
OpensslView opensslView(const std::string& pemFile) {
    OpensslView view;
    // These options print one attribute per line under its short name and leave letters such as Ç
    // and ğ as UTF-8 instead of escaping them.
    std::istringstream subject(commandOutput("openssl x509 -in '" + pemFile +
                                             "' -noout -subject -nameopt sep_multiline,utf8,-esc_msb,sname"));
    for (std::string line; std::getline(subject, line);) {
        line = trim(line);
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // The first of several entries wins. The serialNumber read below is the attribute in the
        // subject's name, not the certificate's own serial number.
        if (line.substr(0, equals) == "CN" && view.commonName.empty())
            view.commonName = line.substr(equals + 1);
        if (line.substr(0, equals) == "serialNumber" && view.serial.empty())
            view.serial = line.substr(equals + 1);
    }
    std::istringstream dates(
        commandOutput("openssl x509 -in '" + pemFile + "' -noout -startdate -enddate -dateopt iso_8601"));
    for (std::string line; std::getline(dates, line);) {
        // A line such as "notBefore=2024-01-01 00:00:00Z" becomes "2024-01-01T00:00:00Z", the form
        // that dateText gives.
        std::string value = line.substr(line.find('=') + 1);
        std::replace(value.begin(), value.end(), ' ', 'T');
        (line.rfind("notBefore=", 0) == 0 ? view.validFrom : view.expiresOn) = value;
    }
    const std::map<std::string, std::string> usageNames = {{"Digital Signature", "DIGITAL_SIGNATURE"},
                                                           {"Non Repudiation", "NON_REPUDIATION"},
                                                           {"Key Encipherment", "KEY_ENCIPHERMENT"},
                                                           {"Data Encipherment", "DATA_ENCIPHERMENT"},
                                                           {"Key Agreement", "KEY_AGREEMENT"},
                                                           {"Certificate Sign", "KEY_CERT_SIGN"},
                                                           {"CRL Sign", "CRL_SIGN"},
                                                           {"Encipher Only", "ENCIPHER_ONLY"},
                                                           {"Decipher Only", "DECIPHER_ONLY"}};
    // The error stream is dropped because openssl may complain there when the extension is absent,
    // which is an ordinary case here.
    const std::string usage =
        commandOutput("openssl x509 -in '" + pemFile + "' -noout -ext keyUsage 2>/dev/null");
    // A certificate without the extension is not restricted, so all nine usages are expected.
    if (usage.find("Key Usage") == std::string::npos) {
        for (const char* name :
             {"DIGITAL_SIGNATURE", "NON_REPUDIATION", "KEY_ENCIPHERMENT", "DATA_ENCIPHERMENT",
              "KEY_AGREEMENT", "KEY_CERT_SIGN", "CRL_SIGN", "ENCIPHER_ONLY", "DECIPHER_ONLY"})
            view.keyUsage.push_back(name);
    } else {
        // The first line is the extension's heading. The names stand on the next one, separated by
        // commas, as in "Digital Signature, Non Repudiation".
        std::istringstream names(trim(usage.substr(usage.find('\n') + 1)));
        std::vector<std::string> found;
        // A name that is not in the map makes at() throw, so an unexpected usage fails the test
        // instead of being dropped.
        for (std::string name; std::getline(names, name, ',');) found.push_back(usageNames.at(trim(name)));
        // In the order of the certificate object's table.
        for (const char* name :
             {"DIGITAL_SIGNATURE", "NON_REPUDIATION", "KEY_ENCIPHERMENT", "DATA_ENCIPHERMENT",
              "KEY_AGREEMENT", "KEY_CERT_SIGN", "CRL_SIGN", "ENCIPHER_ONLY", "DECIPHER_ONLY"})
            if (std::find(found.begin(), found.end(), name) != found.end()) view.keyUsage.push_back(name);
    }
    return view;
}

// extract throws unless the value really is a Poco::DateTime, so this also checks how the date was
// stored.
std::string dateText(const Poco::Dynamic::Var& value) {
    return Poco::DateTimeFormatter::format(value.extract<Poco::DateTime>(), "%Y-%m-%dT%H:%M:%SZ");
}

TEST_F(SoftHsmTest, ListingReturnsEveryCertificateWithItsId) {
    // The keys are the Base64 forms of the one-byte ids 01, 02 and 03.
    const std::map<std::string, std::string> expected = {
        {"AQ==", base64Encode(readFile(tokenFolder + "/rsa-cert.der"))},
        {"Ag==", base64Encode(readFile(tokenFolder + "/ec-cert.der"))},
        {"Aw==", base64Encode(readFile(tokenFolder + "/extra-cert.der"))},
    };
    Client client;
    // An empty card type must lead to the same module as "akis", so both have to give the same
    // list.
    for (const char* hsmType : {"", "akis"}) {
        std::map<std::string, std::string> listed;
        // Collecting into a map leaves out the order in which the token returns its certificates.
        for (const auto& entry : client.listCertificates(hsmType)) listed[entry.keyId] = entry.value;
        EXPECT_EQ(listed, expected) << hsmType;
    }
}

// Describes each certificate with the code under test and with the openssl program, and compares
// the two field by field. The DER file feeds the first and the PEM file the second.
TEST_F(SoftHsmTest, DescriptionAgreesWithOpenssl) {
    for (const char* name : {"rsa", "ec", "extra"}) {
        SCOPED_TRACE(name);
        const OpensslView view = opensslView(tokenFolder + "/" + name + "-cert.pem");
        Poco::JSON::Object object;
        describeCertificate(
            *certificateFromBase64(base64Encode(readFile(tokenFolder + "/" + name + "-cert.der"))), object);
        EXPECT_EQ(object.getValue<std::string>("commonName"), view.commonName);
        EXPECT_EQ(object.getValue<std::string>("serial"), view.serial);
        EXPECT_EQ(dateText(object.get("validFrom")), view.validFrom);
        EXPECT_EQ(dateText(object.get("expiresOn")), view.expiresOn);
        std::vector<std::string> keyUsage;
        // The order counts as well: opensslView sorts its names by the same table before the lists
        // are compared.
        for (const auto& usage : *object.getArray("keyUsage")) keyUsage.push_back(usage.toString());
        EXPECT_EQ(keyUsage, view.keyUsage);
    }
    // The fixture's own promises, so the comparison above covers what it should.
    EXPECT_EQ(opensslView(tokenFolder + "/rsa-cert.pem").commonName, "Çağla Gümüşsu Işıkoğlu");
    // The two end dates lie on both sides of 2050, the year from which X.509 dates are written as
    // GeneralizedTime instead of UTCTime.
    EXPECT_EQ(opensslView(tokenFolder + "/rsa-cert.pem").expiresOn, "2050-12-31T23:59:59Z");
    EXPECT_EQ(opensslView(tokenFolder + "/ec-cert.pem").expiresOn, "2049-12-31T23:59:59Z");
    EXPECT_EQ(opensslView(tokenFolder + "/ec-cert.pem").serial, "");
}

TEST_F(SoftHsmTest, TokenSignaturesVerifyWithTheCertificates) {
    Client client;
    const std::string data =
        "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">İ</ds:SignedInfo>";
    // The lock is declared before the scoped objects, so it is released only after logout, close
    // and finalize have run.
    Client::Lock lock(client);
    Pkcs11Library& library = lock.getLibrary("");
    ScopedHsm hsm(library);
    ScopedSession session(library, 0);
    ScopedLogin login(library, session.handle(), pin());

    // The id is given as the raw byte, not in the Base64 form that the listing returns.
    const FoundKey rsa = library.findKey(session.handle(), CKO_PRIVATE_KEY, "\x01");
    EXPECT_EQ(rsa.keyType, CKK_RSA);
    const std::string rsaSignature = library.signRsa(session.handle(), rsa.handle, data);
    // An RSA signature is as long as the modulus, so 256 bytes mean a 2048-bit key.
    EXPECT_EQ(rsaSignature.size(), 256u);
    EXPECT_TRUE(
        verifiesWithCertificate(readFile(tokenFolder + "/rsa-cert.der"), EVP_sha256(), data, rsaSignature));

    const FoundKey ec = library.findKey(session.handle(), CKO_PRIVATE_KEY, "\x02");
    EXPECT_EQ(ec.keyType, CKK_EC);
    const std::string ecSignature = library.signEcdsa(session.handle(), ec.handle, data);
    // PKCS#11 returns an ECDSA signature as two numbers of equal length, here 48 + 48 bytes as for
    // a P-384 key. OpenSSL expects them in a DER structure, so ecdsaDer has to convert them before
    // the check.
    EXPECT_EQ(ecSignature.size(), 96u);
    EXPECT_TRUE(verifiesWithCertificate(readFile(tokenFolder + "/ec-cert.der"), EVP_sha384(), data,
                                        ecdsaDer(ecSignature)));

    // The third certificate is listed by the token but has no private key under its id, so finding
    // it must fail even after login.
    EXPECT_EQ(errorOf([&] { library.findKey(session.handle(), CKO_PRIVATE_KEY, "\x03"); }), "KEY_NOT_FOUND");
}

TEST_F(SoftHsmTest, WrongPinIsReported) {
    Client client;
    Client::Lock lock(client);
    Pkcs11Library& library = lock.getLibrary("akis");
    // The wrong PIN makes the last constructor throw, so only the session and the module, which
    // were already set up, are undone on the way out.
    EXPECT_EQ(errorOf([&] {
                  ScopedHsm hsm(library);
                  ScopedSession session(library, 0);
                  ScopedLogin login(library, session.handle(), pin() + "0");
              }),
              "CKR_PIN_INCORRECT");
    // Nothing is left open: the next operation starts from scratch.
    ScopedHsm hsm(library);
    // If the failed attempt had left the module initialized or logged in, this second round would
    // not get through with the right PIN.
    ScopedSession session(library, 0);
    ScopedLogin login(library, session.handle(), pin());
}

}  // namespace

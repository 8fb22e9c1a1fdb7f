// The signing endpoints over HTTP against the SoftHSM token and the real hsm-service.jar; what they
// sign is checked by independent verifiers (OpenSSL, xmlsec1, Mono's SignedXml, pdfsig, unzip,
// Python's zipfile).

#include "Crypto.h"
#include "RecordingDesktop.h"
#include "SigningHttp.h"

#include "signing/Zip.h"

#include <Poco/File.h>

#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace SigningHttp;
using DigitalSignature::Gui::base64Decode;
using DigitalSignature::Gui::base64Encode;
using DigitalSignature::Gui::Testing::ecdsaDer;
using DigitalSignature::Gui::Testing::verifiesWithCertificate;

namespace {

// The token's folder is fixed at build time through SOFTHSM_DIR. It holds the SoftHSM
// configuration, the PIN and the certificates the tests compare with.
const std::string tokenDir = SOFTHSM_DIR;
// Key identifiers travel as base64 of the raw identifier bytes: AQ== is the single byte 01, Ag==
// is 02 and BA== is 04.
const std::string rsaKeyId = "AQ==";
const std::string ecKeyId = "Ag==";
const std::string p256KeyId = "BA==";  // the P-256 key has no certificate object on the token

std::string tokenFile(const std::string& name) {
    return tokenDir + "/" + name;
}
// Read from the token's folder at each call, so it may be used only while a test runs. Parameter
// lists are built earlier, when the file may not exist yet; they carry pinMark instead.
std::string pin() {
    return Testing::readFile(tokenFile("pin"));
}
// Gives the file's bytes as base64, the form in which a request sends a certificate's value and in
// which validation lists it. Both directions can therefore be compared as plain strings.
std::string certificateValue(const std::string& name) {
    return base64Encode(Testing::readFile(tokenFile(name)));
}

// A one-page PDF with a binary comment, written with exact cross-reference offsets.
// `padding` bytes more in an object no page uses, for documents of a chosen size.
std::string makePdf(std::size_t padding = 0) {
    // Kept in a variable because its size goes into the /Length entry of object 4; changing the
    // text keeps the two in step.
    const std::string stream = "BT /F1 12 Tf 20 100 Td (Varno Imza) Tj ET";
    // The object at index i gets the number i + 1, and the references between objects are written
    // out by hand: 1 is the catalog, 2 the page tree, 3 the page, 4 its content, 5 the font.
    // Reordering this list would break those references.
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    // The padding is appended as object 6, after the ones that are referred to, so no number
    // changes. With zero padding the object is left out, not written empty.
    if (padding > 0)
        objects.push_back("<< /Length " + std::to_string(padding) + " >>\nstream\n" +
                          std::string(padding, 'x') + "\nendstream");
    // The second line is a comment of four bytes above 0x7F, the customary sign to tools that the
    // file is binary and must not be converted as text.
    std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object is appended, so it is the position of the object's number. The
        // two header lines take 9 and 6 bytes, which puts object 1 at offset 15.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The table has one entry more than there are objects, for the free entry 0 that heads it:
    // five objects give "0 6", and the same 6 goes into /Size in the trailer.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const size_t offset : offsets) {
        char line[32];
        // Each entry must be exactly 20 bytes, since readers find entry n by multiplication: ten
        // digits, a space, five digits, a space, the letter, a space and the line feed. Offset 15
        // becomes "0000000015 00000 n ". The space before the line feed belongs to the format.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

// Has letters outside ASCII in an element name as well as in text, so a wrong encoding on the way
// shows up. One case of XmlSigning names the veri element as its tag.
const std::string unsignedXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<belge><başlık>Sözleşme</başlık><veri no=\"1\">içerik</veri></belge>";

// Runs a service for each test and points the process at the token and at a temporary folder of
// its own. Tests post JSON through post, signXml or counterSign, then give the result to outside
// verifiers through xmlsec and expectSignedXmlValid, or back to the service and on to
// signerValues. Files made for those tools go to work, not temp, so that TearDown can take
// anything found in temp's tmp folder as left behind by the service. Checks inside the helpers
// mostly record a failure and go on, so a later step may receive an empty string.
class SoftHsmSigning : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, but TearDown still runs, at a point
        // where neither the tmp folder nor the variable has been set up.
        if (!Poco::File(tokenFile("softhsm2.conf")).exists()) GTEST_SKIP() << "no SoftHSM token";
        // SoftHSM reads its configuration at every C_Initialize.
        Testing::usePrivateToken(tokenDir);
        // The folder is created before TMPDIR names it, because programs that honour the variable
        // expect the folder to exist.
        Poco::File(temp.file("tmp")).createDirectories();
        tmpdir.emplace("TMPDIR", temp.file("tmp"));
    }
    void TearDown() override {
        // The existence check covers the skipped case, in which SetUp returned before creating the
        // folder. Tests whose files are meant to stay clear the flag first.
        if (checkTemporaryFolder && Poco::File(temp.file("tmp")).exists()) {
            EXPECT_TRUE(Testing::entriesOf(temp.file("tmp")).empty()) << "helper files left behind";
        }
        // Ends the TMPDIR setting here, while the folder it names still exists; on a skipped test
        // the optional is empty and reset does nothing.
        tmpdir.reset();
    }

    HttpReply post(const std::string& target, const std::string& body) {
        return service.request("POST", target, body);
    }

    // Sends the document as plain text, without base64 or zip, so the answer is the signed XML
    // itself. On a failed request the failure is recorded and an empty string comes back.
    std::string signXml(const std::string& document, const std::string& keyId, const std::string& value) {
        return signedDocument(
            post("/signature",
                 json({{"certificate", certificate(keyId, value)}, {"document", document}, {"pin", pin()}})));
    }

    // The parameter named service hides the fixture's member of that name in this function; the
    // request still goes through the member, because post uses it. The JSON member is sent even
    // when the text is empty, since this endpoint answers 400 if it is absent.
    std::string counterSign(const std::string& document, const std::string& keyId, const std::string& value,
                            const std::string& service) {
        return signedDocument(post("/signaturecounter", json({{"service", service},
                                                              {"certificate", certificate(keyId, value)},
                                                              {"document", document},
                                                              {"pin", pin()}})));
    }

    // Returns the full path, so a file can be written in the middle of an argument list and exist
    // before the tool starts. Writing the same name again in one test replaces the earlier
    // content.
    std::string write(const std::string& name, const std::string& bytes) {
        Testing::writeFile(work.file(name), bytes);
        return work.file(name);
    }

    // The document has no DTD to say which attributes are identifiers, so --id-attr names Id on
    // SignedProperties; without it xmlsec1 could not resolve the signature's reference to that
    // element. The signer must chain to the token's ca.pem. Options in extra go before the file
    // name, which has to come last. Unless they select a node, xmlsec1 checks the first signature
    // in the document.
    ToolRun xmlsec(const std::string& xml, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--verify", "--id-attr:Id", "SignedProperties", "--trusted-pem",
                                           tokenFile("ca.pem")};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back(write("verify.xml", xml));
        return runTool("xmlsec1", arguments);
    }

    // Mono's SignedXml (the .NET API) over every ds:Signature; RSA signers only, Mono cannot read
    // EC keys. Called last in a test: without Mono the test ends there as skipped.
    void expectSignedXmlValid(const std::string& xml, size_t signatures) {
        // The skip returns from this function only and marks the whole test as skipped. Checks
        // that failed earlier still make the test fail.
        if (!haveTool("mono") || !Poco::File(SIGNEDXML_VERIFIER).exists()) {
            GTEST_SKIP() << "Mono or the SignedXml verifier is missing";
        }
        const ToolRun run = runTool("mono", {SIGNEDXML_VERIFIER, write("verify-signedxml.xml", xml)});
        EXPECT_EQ(run.status, 0) << run.output;
        size_t valid = 0;
        // The space in front of the word matters: a line ending in " invalid" contains "valid"
        // too, but not " valid". Counting, rather than searching once, shows that the verifier
        // looked at as many signatures as the test expects.
        for (size_t at = run.output.find(" valid\n"); at != std::string::npos;
             at = run.output.find(" valid\n", at + 1)) {
            ++valid;
        }
        EXPECT_EQ(valid, signatures) << run.output;
    }

    // Collects the certificate values of a validation answer in the order given, so callers can
    // check the signers' order and repeats as well. On the way it checks that each entry has a
    // commonName and no keyId, as a signer's certificate is not tied to a key on the card.
    std::vector<std::string> signerValues(const HttpReply& reply) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        std::vector<std::string> values;
        // An error answer has no certificate array; going on would use a null pointer and crash
        // the test program instead of failing one test.
        if (reply.status != 200) return values;
        const auto certificates = parse(reply.body)->getArray("certificate");
        for (size_t i = 0; i < certificates->size(); ++i) {
            const auto described = certificates->getObject(static_cast<unsigned>(i));
            EXPECT_FALSE(described->has("keyId"));
            EXPECT_TRUE(described->has("commonName"));
            values.push_back(described->getValue<std::string>("value"));
        }
        return values;
    }

    // Members are destroyed in reverse order, so the variable and the service go before the two
    // folders. Moving the folders below the service would delete them while it still exists.
    Testing::TestFolder temp;
    Testing::TestFolder work;
    RunningService service;
    std::optional<Testing::ScopedVariable> tmpdir;
    // Set to false by the tests of /certificate/show, where files in the temporary folder are the
    // expected result.
    bool checkTemporaryFolder = true;
};

// One request to /signature/signedinfo. The ec flag selects what the answer is checked with:
// SHA-384 and a 96-byte value for the EC key, SHA-256 and a 256-byte value for the RSA key.
struct SignedInfoCase {
    const char* title;
    std::string keyId;
    const char* certificatePem;
    bool ec;
    std::string signedInfo;  // bytes to sign
    bool base64;
};

class SignedInfoSigning : public SoftHsmSigning, public testing::WithParamInterface<SignedInfoCase> {};

TEST_P(SignedInfoSigning, ValueVerifiesWithTheCertificate) {
    const SignedInfoCase& test = GetParam();
    // Only the transport form changes. The check below always uses the raw test.signedInfo, so the
    // base64 cases pass only if the service decodes the text before it signs.
    const std::string sent = test.base64 ? base64Encode(test.signedInfo) : test.signedInfo;
    const std::string value = signedDocument(
        post("/signature/signedinfo?hsmtype=akis", json({{"certificate", certificate(test.keyId)},
                                                         {"signedInfo", sent},
                                                         {"pin", pin()},
                                                         {"base64", test.base64}})));
    const std::string signature = base64Decode(value);
    // The EC value is r and s side by side, 48 bytes each for P-384, hence 96. An RSA signature is
    // as long as the modulus, and 2048 bits are 256 bytes.
    EXPECT_EQ(signature.size(), test.ec ? 96u : 256u);
    // OpenSSL expects an EC signature as a DER structure, so the joined r and s are converted
    // first; the RSA value is used as it is.
    EXPECT_TRUE(verifiesWithCertificate(Testing::readFile(tokenFile(test.certificatePem)),
                                        test.ec ? EVP_sha384() : EVP_sha256(), test.signedInfo,
                                        test.ec ? ecdsaDer(signature) : signature));
}

const std::string signedInfoText =
    "<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\"><ds:CanonicalizationMethod "
    "Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/></ds:SignedInfo>";

// The binary case gives its length explicitly because its first byte is zero and would otherwise
// end the string: three escaped bytes and the two UTF-8 bytes of ğ make 5. The empty case must be
// signed like any other and verify over zero bytes. Titles become test names, so they may hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, SignedInfoSigning,
    testing::Values(SignedInfoCase{"RsaText", rsaKeyId, "rsa-cert.pem", false, signedInfoText, false},
                    SignedInfoCase{"RsaBase64Binary", rsaKeyId, "rsa-cert.pem", false,
                                   std::string("\0\xff\x01ğ", 5), true},
                    SignedInfoCase{"RsaEmpty", rsaKeyId, "rsa-cert.pem", false, "", false},
                    SignedInfoCase{"EcText", ecKeyId, "ec-cert.pem", true, signedInfoText, false},
                    SignedInfoCase{"EcBase64", ecKeyId, "ec-cert.pem", true, signedInfoText, true}),
    [](const testing::TestParamInfo<SignedInfoCase>& info) { return info.param.title; });

TEST_F(SoftHsmSigning, SignedInfoLogsItsSteps) {
    // The returned value is dropped, but signedDocument still checks that the request succeeded
    // before the log is compared.
    signedDocument(post("/signature/signedinfo",
                        json({{"certificate", certificate(rsaKeyId)}, {"signedInfo", "x"}, {"pin", pin()}})));
    // The whole list is compared, so an additional line, a missing one or another order fails the
    // test.
    EXPECT_EQ(service.log().requestLines(),
              (std::vector<std::string>{"Yeni istemci bağlandı.", "İmzalama isteği alındı.",
                                        "İmzalama başladı.", "İmzalama başarıyla tamamlandı."}));

    // Without this the second comparison would also see the four lines of the first request.
    service.log().clear();
    // The wrong PIN is noticed after the start of signing has been logged: the list below has the
    // first three lines of a successful run, then the error in place of the completion line.
    const HttpReply reply =
        post("/signature/signedinfo",
             json({{"certificate", certificate(rsaKeyId)}, {"signedInfo", "x"}, {"pin", "0000"}}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error().code, "CKR_PIN_INCORRECT");
    EXPECT_EQ(
        service.log().requestLines(),
        (std::vector<std::string>{"Yeni istemci bağlandı.", "İmzalama isteği alındı.", "İmzalama başladı.",
                                  "Hata oluştu. CKR_PIN_INCORRECT - Hatalı PIN kodu"}));
}

// The extra members are laid over a basic body that has certificate, document and pin.
struct XmlCase {
    const char* title;
    std::string keyId;
    const char* certificateDer;
    std::vector<Member> extra;
};

class XmlSigning : public SoftHsmSigning, public testing::WithParamInterface<XmlCase> {};

TEST_P(XmlSigning, VerifiesWithXmlsec) {
    SKIP_WITHOUT_TOOL("xmlsec1");
    const XmlCase& test = GetParam();
    auto body = object({{"certificate", certificate(test.keyId, certificateValue(test.certificateDer))},
                        {"document", unsignedXml},
                        {"pin", pin()}});
    // Set after the basic members, so an extra member with the same name replaces the basic one.
    for (const auto& [name, value] : test.extra) body->set(name, value);
    const std::string signedXml = signedDocument(post("/signature", DigitalSignature::Gui::toJson(*body)));
    EXPECT_EQ(signedXml.find("31naimvzEfgF"), std::string::npos);
    // The letters outside ASCII must come back as they were sent, not as character references or
    // in another encoding.
    EXPECT_NE(signedXml.find("<başlık>Sözleşme</başlık>"), std::string::npos);
    const ToolRun verification = xmlsec(signedXml);
    EXPECT_EQ(verification.status, 0) << verification.output;
    // Sends the result back to the service: exactly one signer is listed, with the same
    // certificate value that went into the request.
    EXPECT_EQ(signerValues(post("/signature/validate", json({{"document", signedXml}}))),
              std::vector<std::string>{certificateValue(test.certificateDer)});
    // Kept as the last statement, because a missing Mono marks the test as skipped from inside the
    // call.
    if (test.keyId == rsaKeyId) expectSignedXmlValid(signedXml, 1);
}

TEST_F(SoftHsmSigning, Iso88599DocumentVerifiesEverywhere) {
    SKIP_WITHOUT_TOOL("xmlsec1");
    // "Şule Ağaoğlu ıİ" in ISO-8859-9; the result comes back as UTF-8.
    const std::string iso =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-9\"?>\n<belge><ad>\xDE"
        "ule A\xF0"
        "ao\xF0"
        "lu \xFD\xDD"
        "</ad><imza/></belge>";
    // These bytes are not valid UTF-8 and could not stand in a JSON string, so the document goes
    // as base64, and the answer then comes as base64 too. The four codes used, DE, F0, FD and DD,
    // are among the few in which ISO-8859-9 differs from Latin-1; read as Latin-1 they would give
    // Þ, ð, ý and Ý, and the search for the name below would fail.
    const std::string answer = signedDocument(
        post("/signature", json({{"certificate", certificate(rsaKeyId, certificateValue("rsa-cert.der"))},
                                 {"document", base64Encode(iso)},
                                 {"base64", true},
                                 {"tag", "imza"},
                                 {"pin", pin()}})));
    const std::string signedXml = base64Decode(answer);
    EXPECT_NE(signedXml.find("<ad>Şule Ağaoğlu ıİ</ad>"), std::string::npos) << signedXml.substr(0, 200);
    const ToolRun verification = xmlsec(signedXml);
    EXPECT_EQ(verification.status, 0) << verification.output;
    expectSignedXmlValid(signedXml, 1);
}

TEST_F(SoftHsmSigning, SecondSignatureThatWouldBreakTheFirstIsRefused) {
    const std::string rsa = certificateValue("rsa-cert.der");
    // The first signature comes from the service itself, so the refusal below concerns a document
    // that it produced and that is signed once already.
    const std::string signedXml = signXml(unsignedXml, rsaKeyId, rsa);
    // Sends the signed document to the plain signing endpoint with another key. The message
    // checked below points the user to counter-signing, the route that
    // CounterSignatureVerifiesAndIsListed takes with the same two keys.
    const HttpReply reply =
        post("/signature", json({{"certificate", certificate(ecKeyId, certificateValue("ec-cert.der"))},
                                 {"document", signedXml},
                                 {"pin", pin()}}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error().code, "EXISTING_SIGNATURE_WOULD_BREAK");
    EXPECT_EQ(reply.error().message,
              "Belgedeki mevcut imza bu imzayla geçersiz olacağı için belge imzalanmadı. Aynı belgeyi ikinci "
              "kişi olarak imzalamak için karşı imza (seri imza) kullanınız.");
}

// Between them the cases leave service out, send it as "local" and send it empty, and all of these
// must sign. The explicit case also names the signature type and an element of unsignedXml as the
// tag.
INSTANTIATE_TEST_SUITE_P(
    Keys, XmlSigning,
    testing::Values(XmlCase{"RsaDefaultType", rsaKeyId, "rsa-cert.der", {}},
                    XmlCase{"RsaExplicitLocal",
                            rsaKeyId,
                            "rsa-cert.der",
                            {{"signatureType", "xml"}, {"service", "local"}, {"tag", "veri"}}},
                    XmlCase{"EcKey", ecKeyId, "ec-cert.der", {{"service", ""}}}),
    [](const testing::TestParamInfo<XmlCase>& info) { return info.param.title; });

// The padding is passed to makePdf and sets the size of the document; zero gives the bare one-page
// file.
struct PdfCase {
    const char* title;
    std::size_t padding;
};

class PdfSigning : public SoftHsmSigning, public testing::WithParamInterface<PdfCase> {};

// The large case's body and answer are each several mebibytes: read from the connection and written
// to it in large blocks, not through the request's and response's 4 KiB streams.
TEST_P(PdfSigning, WithBase64VerifiesWithPdfsig) {
    SKIP_WITHOUT_TOOL("pdfsig");
    const std::string pdf = makePdf(GetParam().padding);
    // The base64 flag is sent as the text "true" here and as the number 1 in the validation below,
    // while other tests send a JSON true. Each of these forms has to count as set.
    const std::string answer = signedDocument(
        post("/signature", json({{"certificate", certificate(rsaKeyId, certificateValue("rsa-cert.der"))},
                                 {"document", base64Encode(pdf)},
                                 {"base64", "true"},
                                 {"pin", pin()},
                                 {"signatureType", "pdf"}})));
    const std::string signedPdf = base64Decode(answer);
    EXPECT_EQ(signedPdf.compare(0, pdf.size(), pdf), 0) << "an incremental update keeps the original bytes";
    // Two hex digits are written for each byte, so the RSA key's 256-byte signature takes 512 of
    // them. A run of 512 sevens would be the reserved space still waiting for its value.
    EXPECT_EQ(signedPdf.find(std::string(512, '7')), std::string::npos);
    // The tool's text is judged, not its exit status: pdfsig reports on the signature and on the
    // trust in the certificate separately, and only the former is of interest here.
    const ToolRun verification = runTool("pdfsig", {write("signed.pdf", signedPdf)});
    EXPECT_NE(verification.output.find("Signature is Valid."), std::string::npos) << verification.output;

    EXPECT_EQ(signerValues(
                  post("/signature/validate",
                       json({{"document", base64Encode(signedPdf)}, {"base64", 1}, {"service", "local"}}))),
              std::vector<std::string>{certificateValue("rsa-cert.der")});
}

// 3 << 20 is 3 145 728 bytes of padding, which base64 turns into a little over 4 MiB in the
// request, and again in the answer.
INSTANTIATE_TEST_SUITE_P(Sizes, PdfSigning,
                         testing::Values(PdfCase{"Small", 0},
                                         PdfCase{"SeveralMebibytes", std::size_t{3} << 20}),
                         [](const testing::TestParamInfo<PdfCase>& info) { return info.param.title; });

// The half is 48 bytes for P-384 and 32 for P-256. It serves as the upper bound for the two
// numbers read back from the signature.
struct EcPdfCase {
    const char* title;
    std::string keyId;
    const char* certificate;
    std::size_t half;  // bytes of r and of s
    bool encrypted;    // signed through PDFBox, whose /Contents ends in zeros after the CMS
};

class EcPdfSigning : public SoftHsmSigning, public testing::WithParamInterface<EcPdfCase> {};

// These deleters let unique_ptr release OpenSSL's objects when an ASSERT leaves the test early.
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};

// The CMS in the last signature's /Contents, cut to its DER length, and the bytes its /ByteRange signs.
struct PdfSignature {
    std::string cms;
    std::string signedBytes;
};
// Takes the last /ByteRange because an incremental update appends the newest signature at the end.
// Its four numbers are two pairs of offset and length around the gap that holds /Contents. If it
// is absent or has another form, both strings come back empty, which the caller must check.
PdfSignature lastSignature(const std::string& pdf) {
    const size_t at = pdf.rfind("/ByteRange");
    size_t numbers[4] = {};
    if (at == std::string::npos || std::sscanf(pdf.c_str() + at, "/ByteRange [%zu %zu %zu %zu]", &numbers[0],
                                               &numbers[1], &numbers[2], &numbers[3]) != 4)
        return {};
    // The first range starts at 0, so numbers[1] is where the gap begins, and the gap includes the
    // angle brackets around the hex digits. For [0 100 300 50] the gap is 100 to 299; the digits
    // start at 101 and are 300 - 100 - 2 = 198 long.
    const std::string hex = pdf.substr(numbers[1] + 1, numbers[2] - numbers[1] - 2);
    std::string der;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    // The outer length says where the CMS ends; zeros pad the rest of the gap.
    const auto first = static_cast<unsigned char>(der.at(1));
    // A first length byte below 0x80 is the length itself. Otherwise its low seven bits say how
    // many bytes of length follow, highest first. For 30 82 05 DC two bytes follow, the length is
    // 0x05DC = 1500, the header is 2 + 2 = 4 bytes and the CMS is cut at 1504.
    size_t length = first;
    size_t header = 2;
    if (first >= 0x80) {
        length = 0;
        for (size_t i = 0; i < (first & 0x7Fu); ++i)
            length = length << 8 | static_cast<unsigned char>(der.at(2 + i));
        header += first & 0x7Fu;
    }
    // The signature covers the two ranges joined, without the gap: the signed digest cannot
    // include the place where the signature itself is stored.
    return {der.substr(0, header + length),
            pdf.substr(numbers[0], numbers[1]) + pdf.substr(numbers[2], numbers[3])};
}

// EC keys: the agent writes the card's r||s into the CMS as DER and the enclosing lengths again; pdfsig and
// OpenSSL's CMS verification take the result, and OpenSSL reads the CMS and the ECDSA value as strict DER.
TEST_P(EcPdfSigning, VerifiesWithPdfsigAndOpenSsl) {
    SKIP_WITHOUT_TOOL("pdfsig");
    SKIP_WITHOUT_TOOL("openssl");
    const EcPdfCase& test = GetParam();
    std::string pdf = makePdf();
    // Only this case needs qpdf, so its check stands inside the branch and the other curves still
    // run where qpdf is missing.
    if (test.encrypted) {
        SKIP_WITHOUT_TOOL("qpdf");
        // Before the "--" qpdf takes the user password, the owner password and the key length in
        // bits; the input and the output follow.
        const ToolRun encryption = runTool("qpdf", {"--encrypt", "", "owner", "256", "--",
                                                    write("plain.pdf", pdf), work.file("encrypted.pdf")});
        ASSERT_EQ(encryption.status, 0) << encryption.output;
        // From here on the encrypted file is the original, so the prefix comparison below is made
        // with its bytes and not with those of plain.pdf.
        pdf = Testing::readFile(work.file("encrypted.pdf"));
    }
    const std::string signedPdf = base64Decode(signedDocument(
        post("/signature", json({{"certificate", certificate(test.keyId, certificateValue(test.certificate))},
                                 {"document", base64Encode(pdf)},
                                 {"base64", "true"},
                                 {"pin", pin()},
                                 {"signatureType", "pdf"}}))));
    // Stops here on a failed request; the steps below would only add failures about an empty file.
    ASSERT_FALSE(signedPdf.empty());
    EXPECT_EQ(signedPdf.compare(0, pdf.size(), pdf), 0) << "an incremental update keeps the original bytes";
    // The shorter run of 144 hex digits stands for 72 bytes, in place of the 512 digits looked for
    // in the RSA test.
    EXPECT_EQ(signedPdf.find(std::string(2 * 72, '7')), std::string::npos) << "placeholder left";
    const ToolRun pdfsig = runTool("pdfsig", {write("signed.pdf", signedPdf)});
    EXPECT_NE(pdfsig.output.find("Signature is Valid."), std::string::npos) << pdfsig.output;

    const PdfSignature signature = lastSignature(signedPdf);
    ASSERT_FALSE(signature.cms.empty());
    // The CMS is detached, so the signed bytes are given through -content, and -binary keeps
    // OpenSSL from converting line endings in them, which would change the digest. The purpose
    // "any" lifts the demand for an e-mail signing certificate, while -CAfile still requires the
    // chain to the token's CA. With -out the PDF's bytes go to a file and stay out of the text
    // searched below.
    const ToolRun verify = runTool(
        "openssl", {"cms", "-verify", "-binary", "-inform", "DER", "-in", write("cms.der", signature.cms),
                    "-content", write("signed.bin", signature.signedBytes), "-CAfile", tokenFile("ca.pem"),
                    "-purpose", "any", "-out", work.file("content.out")});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_NE(verify.output.find("Verification successful"), std::string::npos) << verify.output;

    // OpenSSL's reading of the CMS encodes back to the same bytes: every length is the DER one.
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.cms.data());
    // d2i moves the pointer it is given past what it has read, hence the separate variable;
    // signature.cms keeps its own bytes for the comparison below.
    const std::unique_ptr<CMS_ContentInfo, CmsFree> cms(
        d2i_CMS_ContentInfo(nullptr, &bytes, static_cast<long>(signature.cms.size())));
    ASSERT_TRUE(cms);
    // A null pointer makes i2d allocate the buffer itself, and the test then has to release it
    // with OPENSSL_free. On an error the length is not positive and the ASSERT below stops before
    // the buffer is used.
    unsigned char* encoded = nullptr;
    const int encodedLength = i2d_CMS_ContentInfo(cms.get(), &encoded);
    ASSERT_GT(encodedLength, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(encodedLength)),
              signature.cms);
    OPENSSL_free(encoded);
    // The get0 functions return pointers into the CMS object, which goes on owning them. They must
    // not be freed, and they may be used only as long as cms exists.
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    ASSERT_EQ(sk_CMS_SignerInfo_num(signers), 1);
    const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(sk_CMS_SignerInfo_value(signers, 0));
    const std::string der(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<size_t>(ASN1_STRING_length(value)));
    const auto* valueBytes = reinterpret_cast<const unsigned char*>(der.data());
    // The numbers r and s simply joined are not such a structure, so a value left in the card's
    // form would be caught here or by the length check that follows.
    const std::unique_ptr<ECDSA_SIG, EcdsaSigFree> ecdsa(
        d2i_ECDSA_SIG(nullptr, &valueBytes, static_cast<long>(der.size())));
    ASSERT_TRUE(ecdsa) << "the value is an ECDSA-Sig-Value";
    // With a null output i2d only computes the length. If it equals the size of the value, nothing
    // trails the structure and no number carries needless leading bytes.
    EXPECT_EQ(i2d_ECDSA_SIG(ecdsa.get(), nullptr), static_cast<int>(der.size())) << "in its DER form";
    // At most, not exactly: a number that happens to begin with a zero byte is shorter than half
    // the raw signature.
    EXPECT_LE(BN_num_bytes(ECDSA_SIG_get0_r(ecdsa.get())), static_cast<int>(test.half));
    EXPECT_LE(BN_num_bytes(ECDSA_SIG_get0_s(ecdsa.get())), static_cast<int>(test.half));

    EXPECT_EQ(signerValues(
                  post("/signature/validate",
                       json({{"document", base64Encode(signedPdf)}, {"base64", 1}, {"service", "local"}}))),
              std::vector<std::string>{certificateValue(test.certificate)});
}

// The P-256 key has no certificate on the token, so that case shows that the value sent in the
// request is enough. The encrypted case repeats P-384, so a failure there alone points to the
// handling of encrypted files.
INSTANTIATE_TEST_SUITE_P(Curves, EcPdfSigning,
                         testing::Values(EcPdfCase{"P384", ecKeyId, "ec-cert.der", 48, false},
                                         EcPdfCase{"P256", p256KeyId, "p256-cert.der", 32, false},
                                         EcPdfCase{"P384Encrypted", ecKeyId, "ec-cert.der", 48, true}),
                         [](const testing::TestParamInfo<EcPdfCase>& info) { return info.param.title; });

TEST_F(SoftHsmSigning, ZipRoundTripKeepsTheEntryName) {
    SKIP_WITHOUT_TOOL("xmlsec1");
    SKIP_WITHOUT_TOOL("unzip");
    SKIP_WITHOUT_TOOL("python3");
    // An archive from another writer, with a second entry that must not come back.
    const std::string source = write("contract.xml", unsignedXml);
    const std::string incoming = work.file("incoming.zip");
    // The script gets the archive as its first argument and the XML file as its second. It stores
    // the file under docs/contract.xml, a name with a folder that differs from the name on disk,
    // so a kept name can only have come from the archive.
    const ToolRun zipped =
        runTool("python3", {"-c",
                            "import sys, zipfile\n"
                            "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                            "    z.write(sys.argv[2], 'docs/contract.xml')\n"
                            "    z.writestr('other.txt', 'not signed')\n",
                            incoming, source});
    ASSERT_EQ(zipped.status, 0) << zipped.output;

    // The flags describe two layers, a zip archive inside base64. The answer is wrapped in the
    // same way, so it is decoded once below to get an archive the tools can open.
    const std::string answer = signedDocument(
        post("/signature", json({{"certificate", certificate(rsaKeyId, certificateValue("rsa-cert.der"))},
                                 {"document", base64Encode(Testing::readFile(incoming))},
                                 {"base64", true},
                                 {"zip", true},
                                 {"pin", pin()}})));
    const std::string archive = write("signed.zip", base64Decode(answer));

    // The -t option unpacks every entry in memory and compares its checksum. The text is searched
    // for warnings besides the exit status, so that an oddity in the archive's structure does not
    // pass unnoticed.
    const ToolRun test = runTool("unzip", {"-t", archive});
    EXPECT_EQ(test.status, 0) << test.output;
    EXPECT_EQ(test.output.find("warning"), std::string::npos) << test.output;
    // testzip returns the name of the first damaged entry, or None. The printed list is then
    // compared whole, which proves that the entry kept its folder and that other.txt did not come
    // back.
    const ToolRun python = runTool("python3", {"-c",
                                               "import sys, zipfile\n"
                                               "z = zipfile.ZipFile(sys.argv[1])\n"
                                               "assert z.testzip() is None\n"
                                               "print(z.namelist())\n",
                                               archive});
    EXPECT_EQ(python.status, 0) << python.output;
    EXPECT_EQ(python.output, "['docs/contract.xml']\n");

    // Uses the program's own reader this time, after two foreign ones have accepted the archive,
    // to get at the signed XML.
    const auto unzipped = DigitalSignature::Gui::unzipDocument(Testing::readFile(archive));
    const ToolRun verification = xmlsec(unzipped.content);
    EXPECT_EQ(verification.status, 0) << verification.output;

    // Validation takes the same transport encodings.
    EXPECT_EQ(signerValues(
                  post("/signature/validate", json({{"document", answer}, {"base64", true}, {"zip", true}}))),
              std::vector<std::string>{certificateValue("rsa-cert.der")});
    expectSignedXmlValid(unzipped.content, 1);
}

TEST_F(SoftHsmSigning, CounterSignatureVerifiesAndIsListed) {
    SKIP_WITHOUT_TOOL("xmlsec1");
    const std::string rsa = certificateValue("rsa-cert.der");
    const std::string ec = certificateValue("ec-cert.der");
    const std::string signedXml = signXml(unsignedXml, rsaKeyId, rsa);

    // The EC key signs over the RSA signer's signature, and an empty service name is accepted here
    // as it is for plain signing.
    const std::string countered = counterSign(signedXml, ecKeyId, ec, "");
    EXPECT_EQ(countered.find("31naimvzEfgF"), std::string::npos);
    // Checked before the positions are searched, so a missing counter-signature is reported as
    // such and not as a failed lookup.
    ASSERT_NE(countered.find("CounterSignature"), std::string::npos);

    // The second ds:Signature in document order is the counter-signature.
    const std::string marker = "Signature Id=\"";
    // The space inside the marker keeps SignatureValue elements out of the search. If nothing is
    // found, first is npos, first + 1 wraps to 0, and the second search finds nothing either, so
    // the ASSERT below covers both.
    const size_t first = countered.find(marker);
    const size_t second = countered.find(marker, first + 1);
    ASSERT_NE(second, std::string::npos);
    const size_t start = second + marker.size();
    // Cuts the identifier between the opening quote, which ends the marker, and the next quote.
    // For Signature Id="abc" the start is at the a and the length is 3.
    const std::string counterId = countered.substr(start, countered.find('"', start) - start);
    // A counter-signature refers to the SignatureValue it signs by Id, so that element's attribute
    // must be declared as well. The one on Signature is declared so that --node-id can find the
    // counter-signature instead of the first signature.
    const ToolRun counter = xmlsec(
        countered, {"--id-attr:Id", "SignatureValue", "--id-attr:Id", "Signature", "--node-id", counterId});
    EXPECT_EQ(counter.status, 0) << counter.output;
    // Without --node-id xmlsec1 takes the first signature, the original one. It has to stay valid
    // although the document has grown by the counter-signature.
    const ToolRun parent = xmlsec(countered);
    EXPECT_EQ(parent.status, 0) << parent.output;

    // The order is part of the expectation: the original signer first, then the one who
    // counter-signed.
    EXPECT_EQ(signerValues(post("/signature/validate", json({{"document", countered}}))),
              (std::vector<std::string>{rsa, ec}));
}

TEST_F(SoftHsmSigning, RsaCounterSignatureVerifiesEverywhere) {
    SKIP_WITHOUT_TOOL("xmlsec1");
    const std::string rsa = certificateValue("rsa-cert.der");
    const std::string signedXml = signXml(unsignedXml, rsaKeyId, rsa);
    // The same key signs both times, so Mono, which handles only the RSA signers, can check both
    // signatures at the end of the test.
    const std::string countered = counterSign(signedXml, rsaKeyId, rsa, "local");
    const ToolRun parent = xmlsec(countered);
    EXPECT_EQ(parent.status, 0) << parent.output;
    // One certificate stands behind both signatures and is listed twice, so the list has an entry
    // for each signature and not for each person.
    EXPECT_EQ(signerValues(post("/signature/validate", json({{"document", countered}}))),
              (std::vector<std::string>{rsa, rsa}));
    expectSignedXmlValid(countered, 2);
}

TEST_F(SoftHsmSigning, UnsignedDocumentValidatesToAnEmptyList) {
    const HttpReply reply = post("/signature/validate", json({{"document", unsignedXml}}));
    EXPECT_EQ(reply.status, 200);
    const auto answer = parse(reply.body);
    // Only the two lists, certificate and signatures, may be in the answer.
    EXPECT_EQ(answer->size(), 2u);
    // An ASSERT, because getArray gives a null pointer for a missing or differently typed member
    // and the next line uses it.
    ASSERT_TRUE(answer->isArray("certificate")) << reply.body;
    EXPECT_EQ(answer->getArray("certificate")->size(), 0u);
    // Told apart from a document whose signatures all broke: no signature at all.
    ASSERT_TRUE(answer->isArray("signatures")) << reply.body;
    EXPECT_EQ(answer->getArray("signatures")->size(), 0u);
}

// Bodies are made before the token exists (test discovery); the PIN goes in when the test runs.
const std::string pinMark = "@PIN@";

// Builds a body for /signature from fixed parts and lays the extra members over them, replacing
// those of the same name. It reads nothing from the token, so it can be called while the parameter
// lists are being built.
std::string documentBody(const std::string& pinText, std::initializer_list<Member> extra = {}) {
    auto body =
        object({{"certificate", certificate(rsaKeyId, "Y2VydA==")}, {"document", "<a/>"}, {"pin", pinText}});
    for (const auto& [name, value] : extra) body->set(name, value);
    return DigitalSignature::Gui::toJson(*body);
}

// Error paths that need the token; a stand-in java shows whether the helper was started.
struct ErrorCase {
    const char* title;
    std::string target;
    std::string body;
    int status;
    std::string code;
    std::string message;
    // Compared both with whether java ran and with whether its version was asked for, so one flag
    // stands for the two.
    bool helperRuns;
};

class SigningErrors : public SoftHsmSigning, public testing::WithParamInterface<ErrorCase> {};

TEST_P(SigningErrors, AnswerWithTheCode) {
    FakeJava::Installation java;
    // The script ends without error and leaves both result files, so whatever error a case expects
    // comes from the service's own checks and not from a failing helper.
    java.install(FakeJava::openJdk17, 0,
                 "printf '<a>31naimvzEfgF</a>' > \"$OUT\"; printf 'data' > \"$DATA\"");
    const ErrorCase& test = GetParam();
    // A copy, since the parameter is shared and constant and the PIN is known only now.
    std::string body = test.body;
    const size_t mark = body.find(pinMark);
    // The PIN goes into finished JSON text, so it must consist of characters that need no escaping
    // there. Cases with a fixed wrong PIN have no mark and stay as they are.
    if (mark != std::string::npos) body.replace(mark, pinMark.size(), pin());
    const HttpReply reply = post(test.target, body);
    EXPECT_EQ(reply.status, test.status) << reply.body;
    EXPECT_EQ(reply.error().code, test.code);
    EXPECT_EQ(reply.error().message, test.message);
    EXPECT_EQ(java.ran(), test.helperRuns);
    // Refused before the helper run means before its Java check too.
    EXPECT_EQ(java.checkedVersion(), test.helperRuns);
}

// The cases also pin down the order of the checks. A wrong PIN is reported before an unsupported
// service, and an encryption certificate before the PIN is used at all. Service names are compared
// with their case, since "LOCAL" is refused while "local" works. Malformed base64 and missing
// members are answered with 400, the others with 500. Only the last case gets as far as the
// helper, whose result lacks what a PDF needs.
INSTANTIATE_TEST_SUITE_P(
    Requests, SigningErrors,
    testing::Values(
        ErrorCase{"WrongPinBeforeHelper", "/signature", documentBody("0000"), 500, "CKR_PIN_INCORRECT",
                  "Hatalı PIN kodu", false},
        ErrorCase{"WrongPinWinsOverService", "/signature", documentBody("0000", {{"service", "remote"}}), 500,
                  "CKR_PIN_INCORRECT", "Hatalı PIN kodu", false},
        ErrorCase{"CounterWrongPin", "/signaturecounter",
                  json({{"service", "local"},
                        {"certificate", certificate(rsaKeyId, "Y2VydA==")},
                        {"document", "<a/>"},
                        {"pin", "0000"}}),
                  500, "CKR_PIN_INCORRECT", "Hatalı PIN kodu", false},
        ErrorCase{"ServiceNotSupportedAfterLogin", "/signature",
                  documentBody(pinMark, {{"service", "LOCAL"}}), 500, "Not supported", "", false},
        ErrorCase{"UnknownKey", "/signature",
                  json({{"certificate", certificate("BQ==")}, {"document", "<a/>"}, {"pin", pinMark}}), 500,
                  "KEY_NOT_FOUND", "Anahtar bulunamadı", false},
        // The card's certificate 03 is for encryption (and has no key): refused before the PIN is tried,
        // whether a document or a SignedInfo is to be signed.
        ErrorCase{"EncryptionCertificateOnTheCard", "/signature",
                  json({{"certificate", certificate("Aw==")}, {"document", "<a/>"}, {"pin", pinMark}}), 500,
                  "CERTIFICATE_NOT_FOR_SIGNING",
                  "Sertifika imza için verilmemiş (anahtar kullanımı sayısal imza veya inkâr edilemezlik "
                  "içermiyor); bu sertifikayla imza atılamaz. PIN kodu denenmedi.",
                  false},
        ErrorCase{"SignedInfoEncryptionCertificateOnTheCard", "/signature/signedinfo",
                  json({{"certificate", certificate("Aw==")},
                        {"signedInfo", "<ds:SignedInfo/>"},
                        {"pin", pinMark}}),
                  500, "CERTIFICATE_NOT_FOR_SIGNING",
                  "Sertifika imza için verilmemiş (anahtar kullanımı sayısal imza veya inkâr edilemezlik "
                  "içermiyor); bu sertifikayla imza atılamaz. PIN kodu denenmedi.",
                  false},
        ErrorCase{"CounterServiceNotSupported", "/signaturecounter",
                  json({{"service", "remote"},
                        {"certificate", certificate(rsaKeyId, "Y2VydA==")},
                        {"document", "<a/>"},
                        {"pin", pinMark}}),
                  500, "Not supported", "", false},
        ErrorCase{"ValidateNotImplemented", "/signature/validate",
                  json({{"service", "remote"}, {"document", "<a/>"}}), 500, "NOT_IMPLEMENTED_YET", "", false},
        ErrorCase{"NotZip", "/signature", documentBody(pinMark, {{"zip", true}}), 500, "ZIP_ERROR",
                  "Zip dosyası açılamadı", false},
        ErrorCase{"ValidateNotZip", "/signature/validate", json({{"document", "<a/>"}, {"zip", "yes"}}), 500,
                  "ZIP_ERROR", "Zip dosyası açılamadı", false},
        ErrorCase{"MalformedDocumentBase64", "/signature", documentBody(pinMark, {{"base64", true}}), 400,
                  "BASE64_ERROR", "Base64 verisi çözülemedi", false},
        ErrorCase{"MalformedValidateBase64", "/signature/validate",
                  json({{"document", "not*base64"}, {"base64", true}}), 400, "BASE64_ERROR",
                  "Base64 verisi çözülemedi", false},
        ErrorCase{"MalformedSignedInfoBase64", "/signature/signedinfo",
                  json({{"certificate", certificate(rsaKeyId)},
                        {"signedInfo", "a=b"},
                        {"pin", pinMark},
                        {"base64", true}}),
                  400, "BASE64_ERROR", "Base64 verisi çözülemedi", false},
        ErrorCase{"MalformedKeyId", "/signature/signedinfo",
                  json({{"certificate", certificate("A*")}, {"signedInfo", "x"}, {"pin", pinMark}}), 400,
                  "BASE64_ERROR", "Base64 verisi çözülemedi", false},
        ErrorCase{"CounterWithoutService", "/signaturecounter",
                  json({{"certificate", certificate(rsaKeyId, "Y2VydA==")},
                        {"document", "<a/>"},
                        {"pin", pinMark}}),
                  400, "Can not convert empty value.", "", false},
        ErrorCase{"CounterWithoutValue", "/signaturecounter",
                  json({{"service", ""},
                        {"certificate", certificate(rsaKeyId)},
                        {"document", "<a/>"},
                        {"pin", pinMark}}),
                  400, "Can not convert empty value.", "", false},
        ErrorCase{"MissingPlaceholder", "/signature", documentBody(pinMark, {{"signatureType", "pdf"}}), 500,
                  "SIGNATURE_ERROR", "İmzalama hatası", true}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.title; });

// The helper runs to its end and leaves both files, but its XML has no place for the signature
// value. That must end as an error, not as a document returned without a signature.
TEST_F(SoftHsmSigning, CounterSignatureWithoutPlaceholderIsASignatureError) {
    FakeJava::Installation java;
    java.install(FakeJava::openJdk17, 0, "printf '<a/>' > \"$OUT\"; printf 'data' > \"$DATA\"");
    const HttpReply reply =
        post("/signaturecounter", json({{"service", "local"},
                                        {"certificate", certificate(rsaKeyId, "Y2VydA==")},
                                        {"document", "<a/>"},
                                        {"pin", pin()}}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error().code, "SIGNATURE_ERROR");
    EXPECT_TRUE(java.ran());
}

// The helper's findings as the answer gives them: a certificate the agent cannot read vouches for
// nothing, an XML signature tells what it covers (the document element, the elements it names by Id,
// whose texts are the document's own), and a result file out of its form (an older helper's bare
// certificate lines) is refused.
TEST_F(SoftHsmSigning, ValidationAnswersTheHelpersFindingsAndRefusesAnyOtherResult) {
    FakeJava::Installation java;
    const std::string rsa = certificateValue("rsa-cert.der");
    // Holds the tab and the line feed that separate fields and lines in the report, JSON's quotes
    // and braces, and a control character. It must come back unchanged as a single id, so both the
    // reading of the report and the writing of the answer are put to the test.
    const std::string hostileId = "k\t1\n\"},{\"id\":\"x\x01";
    // A heading line, then one line for each signature with fields separated by tabs; a dash means
    // that there is nothing to tell. The first five are status, reason, certificate, signing time
    // and the index of the signature that is counter-signed. The last field of the first line
    // describes a signed element as three base64 texts joined by dots, which is unambiguous
    // because base64 has no dot and no tab.
    const std::string report =
        "VARNO-VALIDATION 1\n"
        "valid\t-\t" +
        rsa + "\t2026-03-01T10:00:00Z\t-\ttrue\ttrue\ttrue\t" + base64Encode(hostileId) + "." +
        base64Encode("cac:Item") + "." + base64Encode("/Invoice/ds:Signature/ds:Object/cac:Item") +
        "\n"
        "valid\t-\tTUlJ\t-\t0\t-\t-\t-\n"
        "invalid\tCERTIFICATE_MISMATCH\t" +
        rsa + "\t-\t-\tfalse\t-\tfalse\n";
    Testing::writeFile(work.file("report"), report);
    // The script copies the file when java is started, not now. Rewriting the report further down
    // therefore changes the next answer without another install.
    java.install(FakeJava::openJdk17, 0, "cp '" + work.file("report") + "' \"$OUT\"");
    const HttpReply reply = post("/signature/validate", json({{"document", "<a/>"}}));
    // Of three signatures only the first one's signer is listed. The third names the same
    // certificate but is invalid, so it adds no second entry.
    EXPECT_EQ(signerValues(reply), std::vector<std::string>{rsa});
    const auto signatures = parse(reply.body)->getArray("signatures");
    ASSERT_EQ(signatures->size(), 3u) << reply.body;
    // The dashes of the report turn into an empty reason and into a missing counterSignatureOf,
    // not into the text "-".
    const auto first = signatures->getObject(0);
    EXPECT_EQ(first->getValue<std::string>("status"), "valid");
    EXPECT_EQ(first->getValue<std::string>("reason"), "");
    EXPECT_EQ(first->getObject("certificate")->getValue<std::string>("value"), rsa);
    EXPECT_EQ(first->getValue<std::string>("signingTime"), "2026-03-01T10:00:00Z");
    EXPECT_TRUE(first->getValue<bool>("certificateValidAtSigningTime"));
    EXPECT_FALSE(first->has("counterSignatureOf"));
    EXPECT_TRUE(first->getValue<bool>("coversWholeDocument"));
    const auto signedElements = first->getArray("signedElements");
    // The pointer is tested before the size, because getArray returns null when the member is
    // missing.
    ASSERT_TRUE(signedElements && signedElements->size() == 1u) << reply.body;
    const auto signedElement = signedElements->getObject(0);
    EXPECT_EQ(signedElement->size(), 3u);
    EXPECT_EQ(signedElement->getValue<std::string>("id"), hostileId);
    EXPECT_EQ(signedElement->getValue<std::string>("element"), "cac:Item");
    EXPECT_EQ(signedElement->getValue<std::string>("path"), "/Invoice/ds:Signature/ds:Object/cac:Item");
    // The helper called this signature valid, but its certificate cannot be read, so the service
    // lowers the status and gives its own reason.
    const auto unreadable = signatures->getObject(1);
    EXPECT_EQ(unreadable->getValue<std::string>("status"), "indeterminate");
    EXPECT_EQ(unreadable->getValue<std::string>("reason"), "CERTIFICATE_UNREADABLE");
    EXPECT_FALSE(unreadable->has("certificate"));
    // Index 0 is a real reference, to the first signature, and must not be dropped as if it meant
    // none.
    EXPECT_EQ(unreadable->getValue<int>("counterSignatureOf"), 0);
    EXPECT_FALSE(unreadable->has("coversWholeDocument"));
    EXPECT_FALSE(unreadable->has("signedElements"));
    // The certificate is still described here, so a reader can see whose it claims to be, although
    // it is missing from the list of signers.
    const auto mismatch = signatures->getObject(2);
    EXPECT_EQ(mismatch->getValue<std::string>("reason"), "CERTIFICATE_MISMATCH");
    EXPECT_EQ(mismatch->getObject("certificate")->getValue<std::string>("value"), rsa);
    EXPECT_FALSE(mismatch->getValue<bool>("coversWholeDocument"));
    EXPECT_FALSE(mismatch->getValue<bool>("keyUsageAllowsSigning"));

    // Replaces the report by one without the heading line. The request must fail as a whole, and
    // the readable certificate in the second line must not be listed.
    Testing::writeFile(work.file("report"), "not a certificate\n" + rsa + "\n");
    const HttpReply refused = post("/signature/validate", json({{"document", "<a/>"}}));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.error().code, "VALIDATION_ERROR");
    EXPECT_EQ(refused.error().message, "Belgedeki imzalar doğrulanamadı");
}

TEST_F(SoftHsmSigning, NoJavaOnThePath) {
    FakeJava::Installation java;
    // With no java to be found, both endpoints that need the helper are tried. The signing request
    // has the right PIN, since a wrong one would be reported before java is looked for.
    java.removeJava();
    for (const auto& [target, body] :
         {std::pair<std::string, std::string>{"/signature",
                                              json({{"certificate", certificate(rsaKeyId, "Y2VydA==")},
                                                    {"document", "<a/>"},
                                                    {"pin", pin()}})},
          {"/signature/validate", json({{"document", "<a/>"}})}}) {
        const HttpReply reply = post(target, body);
        EXPECT_EQ(reply.status, 500) << target;
        // The code names the program that could not be started, while the message is the sentence
        // meant for the user.
        EXPECT_EQ(reply.error().code, "Cannot launch process: java");
        EXPECT_EQ(reply.error().message, "Java yüklü değil");
    }
}

// Needs a process of its own (as ctest runs it): GIO reads the desktop's folders once per process.
TEST_F(SoftHsmSigning, ShowHandsTheExactBytesToTheCertificateViewer) {
    checkTemporaryFolder = false;  // the shown certificate stays by design
    // Two programs are registered for different types. The text sent below looks like HTML, so a
    // service that chose the program by content would hand it to the browser.
    RecordingDesktop::Desktop desktop({{"viewer", {"application/pkix-cert"}}, {"browser", {"text/html"}}});
    desktop.activate();
    // The CRLF line ends and the letter outside ASCII would show any conversion on the way to the
    // viewer.
    const std::string text = "<!DOCTYPE html>\r\n<script>MIIBözel</script>\r\n";
    const HttpReply shown = post("/certificate/show", json({{"certificate", text}}));
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(parse(shown.body)->size(), 0u) << shown.body;
    EXPECT_EQ(desktop.received("viewer", 1), std::vector<std::string>{text});
    // The viewer has its text by now; the browser is asked as well, to make sure that nothing was
    // opened twice.
    EXPECT_TRUE(desktop.received("browser", 0, std::chrono::milliseconds(300)).empty());
    // Only the connection is logged: showing a certificate adds no line about signing.
    EXPECT_EQ(service.log().requestLines(), std::vector<std::string>{"Yeni istemci bağlandı."});

    // The same request again, now with a viewer that does not start: the caller gets an error
    // instead of an empty success, with a code but no message.
    desktop.breakProgram("viewer");
    const HttpReply refused = post("/certificate/show", json({{"certificate", text}}));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.error().code, "VIEWER_NOT_STARTED");
    EXPECT_EQ(refused.error().message, "");
}

// A certificate is a few KiB: a longer text is refused with 413 before anything is written or opened,
// however it is escaped in the body; an empty text is still shown.
TEST_F(SoftHsmSigning, ShowRefusesATextLongerThanAnyCertificate) {
    checkTemporaryFolder = false;  // the shown certificates stay by design
    RecordingDesktop::Desktop desktop(
        std::vector<RecordingDesktop::Program>{{"viewer", {"application/pkix-cert"}}});
    desktop.activate();
    // 64 * 1024 is 65 536 bytes of decoded text. The cases lie exactly on it and one byte above,
    // so they have to change along with the service's limit.
    constexpr std::size_t textLimit = 64 * 1024;
    struct Case {
        const char* title;
        std::string text;
        int status;
    };
    const Case cases[] = {
        {"empty", "", 200},
        {"at the limit", std::string(textLimit, 'M'), 200},
        // Each line break travels as two bytes in the body.
        {"at the limit, all escaped", std::string(textLimit, '\n'), 200},
        {"one byte over", std::string(textLimit + 1, 'M'), 413},
        {"one byte over, all escaped", std::string(textLimit + 1, '\n'), 413},
        {"a document's worth", std::string(8 << 20, 'M'), 413},
    };
    // Collects the accepted texts, the empty one among them, as the list of what the viewer must
    // have received.
    std::vector<std::string> shown;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const HttpReply reply = post("/certificate/show", json({{"certificate", c.text}}));
        // The text of a failure is cut to 200 characters, so a large answer does not flood the
        // test's output.
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
        if (c.status == 413) {
            EXPECT_EQ(reply.error().code, "REQUEST_TOO_LARGE");
        } else {
            shown.push_back(c.text);
        }
    }
    // In any order (the viewer's copies are listed as the folder has them), and compared whole: a
    // failing EXPECT_EQ would try to show the difference of 64 Ki lines.
    std::vector<std::string> received = desktop.received("viewer", shown.size());
    std::sort(received.begin(), received.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_TRUE(received == shown) << received.size() << " received, " << shown.size() << " shown";
    // Asks for one text more than was accepted. Getting no more than the accepted number shows
    // that none of the refused texts reached the viewer after all.
    EXPECT_EQ(desktop.received("viewer", shown.size() + 1, std::chrono::milliseconds(300)).size(),
              shown.size());
    // One file is kept for each accepted text; a refused one must not have been written either.
    EXPECT_EQ(RecordingDesktop::keptEntriesOf(temp.file("tmp")).size(), shown.size());
}

}  // namespace

namespace {

// Pairs a key on the card with a certificate that belongs to a different key.
struct MismatchCase {
    const char* title;
    std::string target;
    std::string keyId;
    // The `value` sent with the key's identifier; null: another EC key's certificate, made here.
    const char* certificateDer;
};

class MismatchedCertificate : public SoftHsmSigning, public testing::WithParamInterface<MismatchCase> {};

// One key's identifier with another certificate's value: the card signs, the signature does not verify
// with the certificate that would go beside it, and nothing is returned.
TEST_P(MismatchedCertificate, IsRefusedAfterTheCardSigned) {
    const MismatchCase& test = GetParam();
    // The endpoints take the same certificate and PIN but name the content differently, signedInfo
    // or document, so the target decides which body is built.
    const bool signedInfo = test.target == "/signature/signedinfo";
    // The token's other EC certificate is for encryption, refused before signing: a P-256 one that may sign.
    const std::string value = test.certificateDer ? certificateValue(test.certificateDer)
                                                  : base64Encode(Testing::makeCertificateDer({}));
    // Both bodies carry the right PIN, so the login succeeds and the refusal can only come from
    // comparing the signature with the certificate.
    const std::string body = signedInfo ? json({{"certificate", certificate(test.keyId, value)},
                                                {"signedInfo", "<ds:SignedInfo/>"},
                                                {"pin", pin()}})
                                        : json({{"certificate", certificate(test.keyId, value)},
                                                {"document", unsignedXml},
                                                {"pin", pin()}});
    const HttpReply reply = post(test.target, body);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.error().code, "SIGNATURE_CERTIFICATE_MISMATCH");
    EXPECT_EQ(reply.error().message, "Kartın ürettiği imza sertifikanın açık anahtarıyla doğrulanamadı");
    // The whole body is searched, so the signature cannot slip out beside the error under the
    // usual name.
    EXPECT_EQ(reply.body.find("signedDocument"), std::string::npos);
}

// Four cases cross RSA with EC, where even the kind of key differs. The one with a null
// certificate uses EC on both sides, so comparing the key types alone would not be enough to
// refuse it.
INSTANTIATE_TEST_SUITE_P(
    Keys, MismatchedCertificate,
    testing::Values(
        MismatchCase{"SignedInfoRsaKeyEcCertificate", "/signature/signedinfo", rsaKeyId, "ec-cert.der"},
        MismatchCase{"SignedInfoEcKeyRsaCertificate", "/signature/signedinfo", ecKeyId, "rsa-cert.der"},
        MismatchCase{"SignedInfoEcKeyAnotherEcCertificate", "/signature/signedinfo", ecKeyId, nullptr},
        MismatchCase{"XmlRsaKeyEcCertificate", "/signature", rsaKeyId, "ec-cert.der"},
        MismatchCase{"XmlEcKeyRsaCertificate", "/signature", ecKeyId, "rsa-cert.der"}),
    [](const testing::TestParamInfo<MismatchCase>& info) { return info.param.title; });

}  // namespace

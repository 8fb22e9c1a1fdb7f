// The document flows over HTTP against the fault-injecting PKCS#11 module, which logs every call, and a
// stand-in java: what reaches the card, in which order, and where its value lands.

#include "CardTestSupport.h"
#include "SigningHttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace SigningHttp;
using DigitalSignature::Gui::base64Encode;
using DigitalSignature::Gui::Testing::FakeModule;
using DigitalSignature::Gui::Testing::logField;
using DigitalSignature::Gui::Testing::makeCertificateDer;
using DigitalSignature::Gui::Testing::toHex;

namespace {

std::string cardScript(const std::string& keyType) {
    return "slot 1 token\n"
           "pin 1234\n"
           "object certificate id=01 value=@cert.der\n"
           "object private-key id=01 keytype=" +
           keyType + "\n";
}

// The helper leaves both placeholders and "data" as the bytes to sign.
const std::string preparingHelper =
    "printf '<a>31naimvzEfgF</a><p>%s</p>' \"$(head -c 512 /dev/zero | tr '\\0' 7)\" > \"$OUT\"; "
    "printf 'data' > \"$DATA\"";

class FaultSigning : public testing::Test {
protected:
    void SetUp() override {
        FakeJava::writeFile(module.file("cert.der"), makeCertificateDer({}));
        module.script(cardScript("rsa"));
        java.install(FakeJava::openJdk17, 0, preparingHelper);
    }

    std::string documentBody(std::initializer_list<Member> extra) {
        auto body =
            object({{"certificate", certificate("AQ==", "Y2VydA==")}, {"document", "<a/>"}, {"pin", "1234"}});
        for (const auto& [name, value] : extra) body->set(name, value);
        return DigitalSignature::Gui::toJson(*body);
    }

    // The value C_Sign handed out, as Base64 and as hexadecimal.
    std::string signatureHex() {
        const auto signs = module.linesOf("C_Sign");
        return signs.empty() ? std::string() : logField(signs.back(), "value");
    }

    bool calledAny(const std::vector<std::string>& functions) {
        for (const auto& call : module.calls()) {
            for (const auto& function : functions) {
                if (call == function) return true;
            }
        }
        return false;
    }

    std::vector<std::string> lastCalls(size_t count) {
        const auto calls = module.calls();
        return std::vector<std::string>(calls.end() - static_cast<long>(std::min(count, calls.size())),
                                        calls.end());
    }

    FakeModule module;
    FakeJava::Installation java;
    RunningService service;
};

std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

TEST_F(FaultSigning, XmlValueLandsInThePlaceholderAfterTheCardSignedTheHelpersData) {
    const std::string result = signedDocument(service.request("POST", "/signature", documentBody({})));
    const auto updates = module.linesOf("C_DigestUpdate");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(logField(updates[0], "data"), toHex("data"));
    const std::string value = base64Encode(fromHex(signatureHex()));
    EXPECT_EQ(result.rfind("<a>" + value + "</a><p>" + std::string(512, '7') + "</p>", 0), 0u) << result;
    EXPECT_EQ(lastCalls(3), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    EXPECT_EQ(java.arguments()[4], "xml");
}

TEST_F(FaultSigning, PdfValueOverwritesTheRunOfSevens) {
    const std::string result =
        signedDocument(service.request("POST", "/signature", documentBody({{"signatureType", "pdf"}})));
    const std::string hex = signatureHex();
    ASSERT_EQ(hex.size(), 512u);
    EXPECT_EQ(result, "<a>31naimvzEfgF</a><p>" + hex + "</p>");
}

struct TypeCase {
    const char* title;
    Poco::Dynamic::Var signatureType;
    std::vector<std::string> typeArguments;  // what the helper got before "-c"
};

class UnknownSignatureType : public FaultSigning, public testing::WithParamInterface<TypeCase> {};

// The type is only judged after the helper ran and the card signed.
TEST_P(UnknownSignatureType, FailsAfterTheCardSigned) {
    const HttpReply reply =
        service.request("POST", "/signature", documentBody({{"signatureType", GetParam().signatureType}}));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.error().code, "SIGNATURE_ERROR");
    EXPECT_EQ(reply.error().message, "İmzalama hatası");
    const auto arguments = java.arguments();
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 3,
                                       arguments.begin() + 3 + GetParam().typeArguments.size()),
              GetParam().typeArguments);
    EXPECT_FALSE(signatureHex().empty()) << "the card did not sign";
    EXPECT_EQ(lastCalls(3), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
}

INSTANTIATE_TEST_SUITE_P(Types, UnknownSignatureType,
                         testing::Values(TypeCase{"Capitals", "XML", {"-s", "XML"}},
                                         TypeCase{"Empty", "", {"-c", "sign"}},
                                         TypeCase{"Other", "cades", {"-s", "cades"}}),
                         [](const testing::TestParamInfo<TypeCase>& info) { return info.param.title; });

TEST_F(FaultSigning, UnsupportedKeyTypeFailsOnlyAfterTheHelperRan) {
    module.script(cardScript("CKK_DSA"));
    const std::vector<std::pair<std::string, std::string>> requests{
        {"/signature", documentBody({})},
        {"/signaturecounter", json({{"service", "local"},
                                    {"certificate", certificate("AQ==", "Y2VydA==")},
                                    {"document", "<a/>"},
                                    {"pin", "1234"}})}};
    for (const auto& [target, body] : requests) {
        module.clearLog();
        if (java.ran()) Poco::File(java.record.file("arguments")).remove();
        const HttpReply reply = service.request("POST", target, body);
        EXPECT_EQ(reply.status, 500) << target;
        EXPECT_EQ(reply.error().code, "UNSUPPORTED_KEY_TYPE");
        EXPECT_TRUE(java.ran()) << target;
        EXPECT_FALSE(calledAny({"C_DigestInit", "C_SignInit", "C_Sign"}));
        EXPECT_EQ(lastCalls(3), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_Finalize"}));
    }
}

// A listing sent while a document is being signed waits for the lock: the card work of the two never
// interleaves, and both succeed. The helper holds on until the listing has arrived at the service.
TEST_F(FaultSigning, ListingWaitsForARunningSigning) {
    const std::string go = java.record.file("go");
    java.install(FakeJava::openJdk17, 0,
                 "while [ ! -e '" + go + "' ]; do sleep 0.05; done; " + preparingHelper);
    const int port = service.port();
    auto signing = std::async(std::launch::async, [&] {
        return DigitalSignature::Gui::Testing::httpRequest(port, "POST", "/signature", documentBody({}));
    });
    while (!java.ran()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto listing = std::async(std::launch::async, [&] {
        return DigitalSignature::Gui::Testing::httpRequest(port, "GET", "/certificate");
    });
    const auto arrived = [&] {
        for (const auto& line : service.log().requestLines()) {
            if (line == "Sertifika listeleme isteği alındı.") return true;
        }
        return false;
    };
    while (!arrived()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    FakeJava::writeFile(go, "");

    EXPECT_EQ(signing.get().status, 200);
    const HttpReply listed = listing.get();
    EXPECT_EQ(listed.status, 200) << listed.body;

    int open = 0;
    int initializations = 0;
    for (const auto& call : module.calls()) {
        if (call == "C_Initialize") {
            EXPECT_EQ(open, 0) << "card work interleaved";
            ++open;
            ++initializations;
        } else if (call == "C_Finalize") {
            --open;
        }
    }
    EXPECT_EQ(initializations, 2);
    const auto calls = module.calls();
    const auto firstFinalize = std::find(calls.begin(), calls.end(), "C_Finalize");
    EXPECT_NE(std::find(calls.begin(), firstFinalize, "C_Sign"), firstFinalize)
        << "the signing did not come first";
}

}  // namespace

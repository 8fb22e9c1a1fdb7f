/*
 * Builds JSON bodies, reads answers and runs command-line tools for tests that call the signing
 * endpoints over HTTP. A test composes a body with object, certificate and json, sends it by its
 * own means and hands the reply to signedDocument, which checks it and returns its one value.
 * Tools are looked up with haveTool and started with runTool, which returns the exit status
 * together with everything printed.
 */
#pragma once

// Shared pieces of the HTTP tests of the signing endpoints: request bodies, answers, outside tools.

#include "FakeJava.h"
#include "ServiceFixture.h"

#include "common/Base64.h"
#include "platform/Process.h"
#include "service/RequestBody.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace SigningHttp {

namespace Testing = DigitalSignature::Gui::Testing;
using DigitalSignature::Gui::Testing::HttpReply;
using DigitalSignature::Gui::Testing::RunningService;

using Member = std::pair<std::string, Poco::Dynamic::Var>;

inline Poco::JSON::Object::Ptr object(std::initializer_list<Member> members) {
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    for (const auto& [name, value] : members) result->set(name, value);
    return result;
}

inline std::string json(std::initializer_list<Member> members) {
    return DigitalSignature::Gui::toJson(*object(members));
}

inline Poco::JSON::Object::Ptr certificate(const std::string& keyId,
                                           const std::string& value = std::string()) {
    // An empty value leaves the member out altogether, so this function never sends an empty
    // "value".
    return value.empty() ? object({{"keyId", keyId}}) : object({{"keyId", keyId}, {"value", value}});
}

inline Poco::JSON::Object::Ptr parse(const std::string& body) {
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

// The `signedDocument` of a success answer; fails the test on anything else.
inline std::string signedDocument(const HttpReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    // EXPECT_EQ lets the function go on, so this return keeps an error body out of the checks
    // below.
    if (reply.status != 200) return {};
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    const auto answer = parse(reply.body);
    EXPECT_EQ(answer->size(), 1u);
    return answer->getValue<std::string>("signedDocument");
}

struct ToolRun {
    int status = -1;
    std::string output;  // standard output and standard error
};

inline bool haveTool(const std::string& name) {
    return !DigitalSignature::Gui::findProgram(name).empty();
}

inline ToolRun runTool(const std::string& name, const std::vector<std::string>& arguments) {
    const auto output = DigitalSignature::Gui::runProgram(name, arguments, true);
    return {output.exitStatus, output.standardOutput + output.standardError};
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function the
// test would carry on.
#define SKIP_WITHOUT_TOOL(name) \
    if (!SigningHttp::haveTool(name)) GTEST_SKIP() << name << " is not installed"

}  // namespace SigningHttp

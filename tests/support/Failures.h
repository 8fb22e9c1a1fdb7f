#pragma once

// What an operation threw, as text, so that a test compares failures like any other value:
//
//     EXPECT_EQ(errorOf([&] { client.listCertificates("akis"); }), "SMART_CARD_NOT_FOUND");
//     EXPECT_EQ(outcomeOf([&] { return helper.checkJavaVersion(1, 8) ? "64" : "32"; }), "64");
//
// Only exceptions of type `Expected` are caught; any other kind passes through and fails the test.

#include <Poco/Exception.h>

#include <exception>
#include <string>

namespace DigitalSignature::Gui::Testing {

// The text a failure carries: the bare message of a POCO exception (its what() is only the class
// name), what() of any other.
inline std::string failureText(const std::exception& error) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return poco->message();
    return error.what();
}

// The text of what `operation` throws, or "" when it returns.
template <typename Expected = std::exception, typename Operation>
std::string errorOf(Operation&& operation) {
    try {
        operation();
    } catch (const Expected& error) {
        return failureText(error);
    }
    return "";
}

// What `operation` returns, or the text of what it throws.
template <typename Expected = std::exception, typename Operation>
std::string outcomeOf(Operation&& operation) {
    try {
        return std::string(operation());
    } catch (const Expected& error) {
        return failureText(error);
    }
}

}  // namespace DigitalSignature::Gui::Testing

// The registry of error codes against the statuses the agent answered with before there was one: each
// code keeps its status, whichever kind of exception carries it.

#include "app/errors/ErrorCodes.h"
#include "app/errors/MessageBundle.h"
#include "app/errors/RestException.h"
#include "service/ServiceRequestHandler.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace DigitalSignature::Gui {
namespace {

// Selects the C++ type that raise() throws. All but standard are Poco::Exception or derived from
// it, so a handler for that base would also take system, syntax and rest unless theirs come first.
enum class Kind { standard, poco, system, syntax, rest };

// How each code is raised, and the status it answers with. The names of the card's return values
// (CKR_...) are all standard exceptions answered with 500 and are not listed one by one.
struct Raised {
    Kind kind;
    // For rest this number also travels inside the exception; for the other kinds it is only what
    // the answer must be.
    int status;
};
// Written by hand and kept apart from errorCodes(), so that a status changed in the registry fails
// against it. The key is the exact exception text, spaces and capitals included, as in "Not
// supported".
const std::map<std::string, Raised> raised = {
    {"RESOURCE_NOT_FOUND", {Kind::rest, 404}},
    {"BASE64_ERROR", {Kind::rest, 400}},
    {"REQUEST_TOO_LARGE", {Kind::rest, 413}},
    {"SMART_CARD_NOT_FOUND", {Kind::standard, 500}},
    {"UNKNOWN_ERROR", {Kind::standard, 500}},
    {"NO_CERTIFICATE_FOUND", {Kind::standard, 500}},
    {"KEY_NOT_FOUND", {Kind::standard, 500}},
    {"SIGNATURE_ERROR", {Kind::standard, 500}},
    {"PKCS11_LIBRARY_HAS_ALREADY_LOADED", {Kind::standard, 500}},
    {"UNKNOWN_HSM_TYPE", {Kind::standard, 500}},
    {"WIN32_ERROR_126", {Kind::standard, 500}},
    {"PKCS11_LIBRARY_IS_32_BIT", {Kind::standard, 500}},
    {"EXISTING_SIGNATURE_WOULD_BREAK", {Kind::standard, 500}},
    {"VALIDATION_ERROR", {Kind::standard, 500}},
    {"PIN_FINAL_TRY_NOT_CONFIRMED", {Kind::standard, 500}},
    {"SIGNATURE_CERTIFICATE_MISMATCH", {Kind::standard, 500}},
    {"SMART_CARD_NOT_RESPONDING", {Kind::standard, 500}},
    {"SMART_CARD_BUSY", {Kind::rest, 503}},
    {"PIN_ENTRY_CANCELLED", {Kind::standard, 403}},
    {"PIN_ENTRY_TIMED_OUT", {Kind::standard, 504}},
    {"PIN_ENTRY_BUSY", {Kind::standard, 409}},
    {"ORIGIN_NOT_ALLOWED", {Kind::standard, 403}},
    {"CONSENT_BUSY", {Kind::standard, 409}},
    {"CONSENT_TIMED_OUT", {Kind::standard, 504}},
    {"PROMPT_COOLDOWN", {Kind::standard, 429}},
    {"SETTINGS_NOT_WRITABLE", {Kind::standard, 500}},
    {"DIGEST_LENGTH_INVALID", {Kind::standard, 500}},
    {"ZIP_ERROR", {Kind::poco, 500}},
    {"JAVA_VERSION_RETURNED_ERROR", {Kind::poco, 500}},
    {"JAVA_VERSION_PARSING_ERROR", {Kind::poco, 500}},
    {"JAVA_VERSION_DOES_NOT_MEET_REQUIREMENTS", {Kind::poco, 500}},
    {"JAVA_OUT_OF_MEMORY_32BIT", {Kind::poco, 500}},
    {"JAVA_OUT_OF_MEMORY_64BIT", {Kind::poco, 500}},
    {"SERVICE_STOPPING", {Kind::poco, 500}},
    {"UNSUPPORTED_KEY_TYPE", {Kind::standard, 500}},
    {"NOT_IMPLEMENTED_YET", {Kind::standard, 500}},
    {"Not supported", {Kind::standard, 500}},
    {"NUMBER_OUT_OF_RANGE", {Kind::syntax, 500}},
    {"VIEWER_NOT_STARTED", {Kind::system, 500}},
    {"Cannot launch process: java", {Kind::system, 500}},
    // The Java helper's codes reach the agent as the text of a POCO exception.
    {"DOCUMENT_MISSING", {Kind::poco, 500}},
    {"DOCUMENT_UNREADABLE", {Kind::poco, 500}},
    {"DOCUMENT_TOO_DEEP", {Kind::poco, 500}},
    {"NOT_AN_XML_DOCUMENT", {Kind::poco, 500}},
    {"DOCTYPE_NOT_ALLOWED", {Kind::poco, 500}},
    {"NOT_A_PDF_DOCUMENT", {Kind::poco, 500}},
    {"PDF_PASSWORD_REQUIRED", {Kind::poco, 500}},
    {"CERTIFICATE_MISSING", {Kind::poco, 500}},
    {"CERTIFICATE_UNREADABLE", {Kind::poco, 500}},
    {"CERTIFICATE_INVALID", {Kind::poco, 500}},
    {"UNSUPPORTED_KEY_FOR_PDF", {Kind::poco, 500}},
    {"UNSUPPORTED_SIGNATURE_TYPE", {Kind::poco, 500}},
    {"TAG_UNREADABLE", {Kind::poco, 500}},
    {"TAG_NOT_FOUND", {Kind::poco, 500}},
    {"NO_SIGNATURE_TO_COUNTER_SIGN", {Kind::poco, 500}},
    {"UNFINISHED_SIGNATURE", {Kind::poco, 500}},
    {"DOCUMENT_HOLDS_PLACEHOLDER", {Kind::poco, 500}},
    {"VALIDATION_ERROR", {Kind::poco, 500}},
    {"COMMAND_MISSING", {Kind::poco, 500}},
    {"UNSUPPORTED_COMMAND", {Kind::poco, 500}},
    {"INVALID_COMMAND_LINE", {Kind::poco, 500}},
    {"UNKNOWN_OPTION", {Kind::poco, 500}},
    {"OPTION_VALUE_MISSING", {Kind::poco, 500}},
    {"DUPLICATE_OPTION", {Kind::poco, 500}},
    {"RESULT_FILE_MISSING", {Kind::poco, 500}},
    {"DATA_FILE_MISSING", {Kind::poco, 500}},
    {"RESULT_NOT_WRITABLE", {Kind::poco, 500}},
    {"DATA_NOT_WRITABLE", {Kind::poco, 500}},
    {"CERTIFICATE_EXPIRED", {Kind::standard, 500}},
    {"CERTIFICATE_NOT_YET_VALID", {Kind::standard, 500}},
    {"CERTIFICATE_NOT_FOR_SIGNING", {Kind::standard, 500}},
};

// Throws for each Kind, with the code as the bare exception text. Each branch names its type
// outright because throw uses the static type of its operand: throwing through a Poco::Exception
// reference would lose the derived type.
void raise(Kind kind, int status, const std::string& code) {
    switch (kind) {
        case Kind::standard:
            throw std::runtime_error(code);
        case Kind::poco:
            throw Poco::Exception(code);
        case Kind::system:
            throw Poco::SystemException(code);
        case Kind::syntax:
            throw Poco::SyntaxException(code);
        case Kind::rest:
            throw RestException(status, code);
    }
}

// Runs the thrower and returns how its exception is classified, so a test can compare status and
// code without a handler of its own.
FailureAnswer answerTo(const std::function<void()>& thrower) {
    try {
        thrower();
    } catch (...) {
        // Takes no argument and works on the exception being handled, so the call has to stay
        // inside the catch block.
        return classifyCurrentException();
    }
    // Reached only if the thrower returned normally. ADD_FAILURE records the failure and goes on;
    // the fatal ASSERT macros cannot be used in a function that returns a value.
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

TEST(ErrorCodes, EveryCodeKeepsItsStatusWhateverCarriesIt) {
    // Codes met so far: shows duplicates inside the loop and missing rows after it.
    std::set<std::string> listed;
    for (const ErrorCode& row : errorCodes()) {
        SCOPED_TRACE(row.code);
        const std::string code = row.code;
        const auto known = raised.find(code);
        // With position 0 rfind can match only at the very start, so CKR_CANCEL gives 0 and a code
        // without the prefix gives npos.
        const bool cardName = code.rfind("CKR_", 0) == 0;
        // Has to be fatal: for a code that is in neither group, known is end() and the next line
        // would dereference it.
        ASSERT_TRUE(known != raised.end() || cardName) << "a new code: add how it is raised to the table";
        // The prefix decides first, so known is not touched for card names, which have no table
        // entry.
        const Raised how = cardName ? Raised{Kind::standard, 500} : known->second;
        EXPECT_EQ(row.status, how.status);
        // The check above compares two tables; this one goes through a real throw.
        // SMART_CARD_BUSY, for example, is thrown as a RestException with 503, and the classifier
        // has to give back both 503 and the code.
        const FailureAnswer answer = answerTo([&] { raise(how.kind, how.status, code); });
        EXPECT_EQ(answer.status, how.status);
        EXPECT_EQ(answer.code, code);
        EXPECT_TRUE(listed.insert(code).second) << "listed twice";
    }
    // The other direction: a table code whose row has left the registry is reported here. Card
    // names are not covered, as the table leaves them out.
    for (const auto& [code, how] : raised) EXPECT_EQ(listed.count(code), 1u) << code << " has no row";
}

// A code of no row keeps the status of its kind: the registry never turns a library's 400 into a 500.
TEST(ErrorCodes, UnregisteredCodesAnswerByKind) {
    // Shows first that this text has no row, so the 400 below can come only from the exception's
    // type.
    EXPECT_EQ(findErrorCode("Can not convert empty value."), nullptr);
    EXPECT_EQ(answerTo([] { throw Poco::InvalidAccessException("Can not convert empty value."); }).status,
              400);
    // Of the WIN32_ERROR_ codes the table above lists only 126; with 193 the answer is the 500 of
    // a standard exception.
    EXPECT_EQ(answerTo([] { throw std::runtime_error("WIN32_ERROR_193"); }).status, 500);
    // The lookup is case-sensitive: the lower-case spelling of a card code finds no row.
    EXPECT_EQ(findErrorCode("ckr_cancel"), nullptr);
}

// The bundle holds exactly the rows with a text; a row without one answers the empty text.
TEST(ErrorCodes, BundleIsMadeFromTheRows) {
    const MessageBundle bundle;
    for (const ErrorCode& row : errorCodes()) EXPECT_EQ(bundle.getMessage(row.code), row.text) << row.code;
}

}  // namespace
}  // namespace DigitalSignature::Gui

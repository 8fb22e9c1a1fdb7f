/*
 * Checks how one HTTP request is routed, answered and logged. handle() gives a fake exchange to a
 * new ServiceRequestHandler that knows the test routes; what those routes do comes from the global
 * behaviour or is noted in the global routesRun, and log lines are gathered in the fixture's
 * lines. A test sets behaviour where it needs to, calls handle() and compares status, reason,
 * headers, sent body or log lines. The closing tests leave that path: one creates a handler on a
 * Poco thread to see its log prefix, the other calls classifyCurrentException() directly.
 */
#include "ExpectedAnswers.h"
#include "FakeExchange.h"
#include "app/errors/RestException.h"
#include "card/Client.h"
#include "service/RequestBody.h"
#include "service/ServiceRequestHandler.h"
#include "signing/Signer.h"

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/Runnable.h>
#include <Poco/TextConverter.h>
#include <Poco/Thread.h>
#include <Poco/UTF8Encoding.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace DigitalSignature::Gui {
namespace {

using Testing::errorBody;
using Testing::FakeExchange;
using Testing::fixedHeaders;

// What the test routes do; set by each test (the table holds plain function pointers).
std::function<void(RouteContext&)> behaviour;
std::vector<std::string> routesRun;

void runBehaviour(RouteContext& context) {
    behaviour(context);
}
void routeA(RouteContext& context) {
    routesRun.push_back("a " + context.hsmType);
}
void routeSpace(RouteContext&) {
    routesRun.push_back("space");
}
void routeFirst(RouteContext&) {
    routesRun.push_back("first");
}
void routeSecond(RouteContext&) {
    routesRun.push_back("second");
}
void routeDeep(RouteContext&) {
    routesRun.push_back("deep");
}

// /run is there for POST and GET, so a preflight to it has a path to hit wrongly. /dup stands
// twice to show which entry is used, and /a b holds a decoded blank.
const std::vector<Route> testRoutes{
    {"POST", "/run", runBehaviour}, {"GET", "/run", runBehaviour}, {"GET", "/a", routeA},
    {"GET", "/a b", routeSpace},    {"GET", "/dup", routeFirst},   {"GET", "/dup", routeSecond},
    {"GET", "/a/b/c", routeDeep},
};

class RequestHandler : public testing::Test {
protected:
    // Both globals outlive a test, and some callbacks capture locals by reference; left in place,
    // such a callback would run on dead objects in the next test.
    void SetUp() override {
        behaviour = [](RouteContext&) {};
        routesRun.clear();
    }

    // Runs one request through a fresh handler, as the server would.
    void handle(FakeExchange& exchange) {
        // The constructor logs the line about a new client, so each call adds at least that one to
        // lines; tests that call handle() in a loop and compare lines clear them first.
        ServiceRequestHandler handler(
            signer, [this](const wxString& line) { lines.push_back(line.utf8_string()); }, testRoutes);
        handler.handleRequest(exchange.request, exchange.response);
    }

    // The headers of the answer other than those the handler always adds, in order.
    static std::vector<std::pair<std::string, std::string>> headersOf(
        const Poco::Net::HTTPResponse& response) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& header : response) headers.emplace_back(header.first, header.second);
        return headers;
    }

    // The expected order is Content-Type, the fixed headers, Content-Length; length counts bytes,
    // not characters. An empty contentType means that the header must be missing.
    static std::vector<std::pair<std::string, std::string>> expectedHeaders(const std::string& contentType,
                                                                            size_t length) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
        headers.insert(headers.end(), fixedHeaders.begin(), fixedHeaders.end());
        headers.emplace_back("Content-Length", std::to_string(length));
        return headers;
    }

    std::shared_ptr<Signer> signer = std::make_shared<Signer>(std::make_shared<Client>());
    std::vector<std::string> lines;
};

struct Failure {
    std::string name;
    std::function<void()> raise;
    int status;
    std::string reason;
    std::string code;
    std::string text;
};

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.name;
}

// RequestHandler already derives from testing::Test, so WithParamInterface is added; TestWithParam
// would bring in a second Test base.
class CatchChain : public RequestHandler, public testing::WithParamInterface<Failure> {};

TEST_P(CatchChain, ChoosesStatusReasonAndCodeByKind) {
    const Failure& failure = GetParam();
    // A route that had read its body and started its answer: nothing of the answer may survive.
    behaviour = [&failure](RouteContext& context) {
        RequestBody read(context.request);
        context.response.setContentType("text/plain");
        context.body = "{\"signedDocument\": \"partial\"}";
        failure.raise();
    };
    FakeExchange exchange("POST", "/run", "{}");
    handle(exchange);

    const std::string body = errorBody(failure.code, failure.text);
    EXPECT_EQ(exchange.response.getStatus(), failure.status);
    EXPECT_EQ(exchange.response.getReason(), failure.reason);
    EXPECT_EQ(exchange.response.sentBody(), body);
    EXPECT_EQ(headersOf(exchange.response), expectedHeaders("application/json", body.size()));
    // The prefix is 0000 because the test's thread is not a Poco::Thread. When there is no text
    // for the code, the line still ends in " - ".
    EXPECT_EQ(lines,
              (std::vector<std::string>{"0000 - Yeni istemci bağlandı.",
                                        "0000 - Hata oluştu. " + failure.code + " - " + failure.text}));
}

// RestException brings its own status and uses the code as reason; InvalidAccessException and
// JSONException give 400 "Bad Request"; the rest give 500. The message serves as the code, and a
// code without a known text gets an empty one. POCO joins the two arguments of IOException into
// "outer: inner". A thrown 42 or std::string is no exception object, so even the string's content
// is dropped in favour of UNKNOWN_ERROR.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CatchChain,
    testing::Values(Failure{"RestNotFound", [] { throw RestException(404, "RESOURCE_NOT_FOUND"); }, 404,
                            "RESOURCE_NOT_FOUND", "RESOURCE_NOT_FOUND", "Kaynak bulunamadı"},
                    Failure{"RestOwnStatus", [] { throw RestException(400, "BASE64_ERROR"); }, 400,
                            "BASE64_ERROR", "BASE64_ERROR", "Base64 verisi çözülemedi"},
                    Failure{"InvalidAccess",
                            [] { throw Poco::InvalidAccessException("Can not convert empty value."); }, 400,
                            "Bad Request", "Can not convert empty value.", ""},
                    Failure{"Json", [] { throw Poco::JSON::JSONException("unexpected end of text"); }, 400,
                            "Bad Request", "unexpected end of text", ""},
                    Failure{"System", [] { throw Poco::SystemException("VIEWER_NOT_STARTED"); }, 500,
                            "Internal Server Error", "VIEWER_NOT_STARTED", ""},
                    Failure{"Poco", [] { throw Poco::Exception("ZIP_ERROR"); }, 500, "Internal Server Error",
                            "ZIP_ERROR", "Zip dosyası açılamadı"},
                    Failure{"PocoJava", [] { throw Poco::Exception("Cannot launch process: java"); }, 500,
                            "Internal Server Error", "Cannot launch process: java", "Java yüklü değil"},
                    Failure{"NullPointer", [] { throw Poco::NullPointerException(); }, 500,
                            "Internal Server Error", "", ""},
                    // Siblings of the 400 kinds stay 500.
                    Failure{"InvalidArgument", [] { throw Poco::InvalidArgumentException("bad"); }, 500,
                            "Internal Server Error", "bad", ""},
                    Failure{"BadCast", [] { throw Poco::BadCastException("Can not convert l to x."); }, 500,
                            "Internal Server Error", "Can not convert l to x.", ""},
                    Failure{"NestedMessage", [] { throw Poco::IOException("outer", "inner"); }, 500,
                            "Internal Server Error", "outer: inner", ""},
                    Failure{"Standard", [] { throw std::runtime_error("NO_CERTIFICATE_FOUND"); }, 500,
                            "Internal Server Error", "NO_CERTIFICATE_FOUND", "Sertifika bulunamadı"},
                    Failure{"StandardPin", [] { throw std::runtime_error("CKR_PIN_INCORRECT"); }, 500,
                            "Internal Server Error", "CKR_PIN_INCORRECT", "Hatalı PIN kodu"},
                    Failure{"StandardOther", [] { throw std::invalid_argument("WIN32_ERROR_193"); }, 500,
                            "Internal Server Error", "WIN32_ERROR_193", ""},
                    Failure{"NotAnException", [] { throw 42; }, 500, "Internal Server Error", "UNKNOWN_ERROR",
                            "Bilinmeyen hata"},
                    Failure{"String", [] { throw std::string("CKR_CANCEL"); }, 500, "Internal Server Error",
                            "UNKNOWN_ERROR", "Bilinmeyen hata"}),
    [](const testing::TestParamInfo<Failure>& info) { return info.param.name; });

// The byte 0xff is not valid in UTF-8 and becomes a question mark in the answer and in the log.
// Quotes are escaped in the JSON body but appear as they are in the log.
TEST_F(RequestHandler, ErrorCodeIsEscapedAndKeptValidUtf8) {
    behaviour = [](RouteContext&) {
        throw Poco::JSON::JSONException("expected 'e' instead of byte '\xff' \"q\"");
    };
    FakeExchange exchange("POST", "/run");
    handle(exchange);
    EXPECT_EQ(exchange.response.getStatus(), 400);
    EXPECT_EQ(exchange.response.sentBody(), errorBody("expected 'e' instead of byte '?' \\\"q\\\"", ""));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "0000 - Hata oluştu. expected 'e' instead of byte '?' \"q\" - ");
}

// Log lines that are already UTF-8 pass unchanged; every malformed sequence is repaired exactly as
// POCO's converter repairs it.
TEST_F(RequestHandler, LogLinesAreRepairedAsTheConverterRepairsThem) {
    // Among the sequences, ED A0 80 would decode to the surrogate U+D800, F4 90 80 80 to U+110000,
    // one past the last code point, and C0 80 is a two-byte form of NUL. E2 82 lacks its third
    // byte. The last sample states its length of 10 because a plain literal would end at the NUL.
    const std::string samples[] = {"İmza ığüşöç € 𝄞",
                                   "\xC0\x80 overlong",
                                   "\xED\xA0\x80 surrogate",
                                   "\xF4\x90\x80\x80 beyond",
                                   "\xF5\x80",
                                   "\xE2\x82 cut",
                                   "\x80 lone",
                                   "end \xE2",
                                   std::string("nul \0 kept", 10)};
    for (const std::string& sample : samples) {
        Poco::UTF8Encoding utf8;
        Poco::TextConverter converter(utf8, utf8);
        // convert() appends to its destination, so the string has to start empty for each sample.
        std::string expected;
        converter.convert("0000 - " + sample, expected);
        lines.clear();
        FakeExchange exchange("GET", "/run");
        behaviour = [&](RouteContext& context) { context.log(sample); };
        handle(exchange);
        ASSERT_EQ(lines.size(), 2u);
        // The recorded line has been through wxString, so the expected text takes the same round
        // trip before the two are compared.
        EXPECT_EQ(lines[1], wxString::FromUTF8(expected).utf8_string()) << sample;
    }
}

// The route sets no status; 200 is what remains when nothing is thrown. The body is sent as the
// route left it, and Content-Length is its size in bytes.
TEST_F(RequestHandler, SuccessKeepsTheRoutesBodyAndStatus200) {
    behaviour = [](RouteContext& context) {
        context.log("İmzalama başladı.");
        context.response.setContentType("application/json");
        context.body = "{\n    \"signedDocument\": \"QUJD\"\n}";
    };
    FakeExchange exchange("GET", "/run");
    handle(exchange);
    EXPECT_EQ(exchange.response.getStatus(), 200);
    EXPECT_EQ(exchange.response.getReason(), "OK");
    const std::string body = "{\n    \"signedDocument\": \"QUJD\"\n}";
    EXPECT_EQ(exchange.response.sentBody(), body);
    EXPECT_EQ(headersOf(exchange.response), expectedHeaders("application/json", body.size()));
    EXPECT_EQ(lines, (std::vector<std::string>{"0000 - Yeni istemci bağlandı.", "0000 - İmzalama başladı."}));
}

TEST_F(RequestHandler, PreflightToAnyPathAnswersEmptyWithoutRunningARoute) {
    behaviour = [](RouteContext&) { FAIL() << "a preflight ran a route"; };
    for (const char* target : {"/run", "/nowhere/at/all", "/run?hsmtype=akis", "*"}) {
        lines.clear();
        FakeExchange exchange("OPTIONS", target);
        handle(exchange);
        EXPECT_EQ(exchange.response.getStatus(), 200) << target;
        EXPECT_EQ(exchange.response.sentBody(), "") << target;
        EXPECT_EQ(headersOf(exchange.response), expectedHeaders("", 0)) << target;
        EXPECT_EQ(lines, std::vector<std::string>{"0000 - Yeni istemci bağlandı."}) << target;
    }
}

struct Dispatch {
    std::string method;
    std::string target;
    std::string route;  // empty: 404
};

std::ostream& operator<<(std::ostream& out, const Dispatch& dispatch) {
    return out << dispatch.method << " " << dispatch.target;
}

class Routing : public RequestHandler, public testing::WithParamInterface<Dispatch> {};

TEST_P(Routing, MatchesMethodAndDecodedPathExactly) {
    FakeExchange exchange(GetParam().method, GetParam().target);
    handle(exchange);
    if (GetParam().route.empty()) {
        EXPECT_TRUE(routesRun.empty());
        EXPECT_EQ(exchange.response.getStatus(), 404);
        EXPECT_EQ(exchange.response.getReason(), "RESOURCE_NOT_FOUND");
        EXPECT_EQ(exchange.response.sentBody(), errorBody("RESOURCE_NOT_FOUND", "Kaynak bulunamadı"));
    } else {
        EXPECT_EQ(routesRun, std::vector<std::string>{GetParam().route});
        EXPECT_EQ(exchange.response.getStatus(), 200);
    }
}

// The path is decoded before matching: /a/b%2Fc becomes /a/b/c and runs "deep", and /%61 becomes
// /a. A plus sign stays a plus in a path, so /a+b does not find /a b. The query is left out, while
// case, a trailing slash and a doubled slash count. HEAD is not served by a GET route, and
// "OPTIONS " with a blank is no preflight. Of the two /dup entries the first runs.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    testing::Values(Dispatch{"GET", "/a", "a "}, Dispatch{"GET", "/%61", "a "},
                    Dispatch{"GET", "/a b", "space"}, Dispatch{"GET", "/a%20b", "space"},
                    Dispatch{"GET", "/a/b%2Fc", "deep"}, Dispatch{"GET", "/dup", "first"},
                    Dispatch{"GET", "/a?x=/b", "a "}, Dispatch{"GET", "/a/", ""}, Dispatch{"GET", "/A", ""},
                    Dispatch{"GET", "//a", ""}, Dispatch{"GET", "/a/b", ""}, Dispatch{"GET", "/a+b", ""},
                    Dispatch{"GET", "/", ""}, Dispatch{"GET", "", ""}, Dispatch{"get", "/a", ""},
                    Dispatch{"POST", "/a", ""}, Dispatch{"HEAD", "/a", ""}, Dispatch{"PUT", "/a", ""},
                    Dispatch{"DELETE", "/a", ""}, Dispatch{"OPTIONS ", "/a", ""}));

class CardType : public RequestHandler,
                 public testing::WithParamInterface<std::pair<std::string, std::string>> {};

TEST_P(CardType, ComesFromTheFirstHsmtypeOfTheQuery) {
    FakeExchange exchange("GET", "/a" + GetParam().first);
    handle(exchange);
    EXPECT_EQ(routesRun, std::vector<std::string>{"a " + GetParam().second}) << GetParam().first;
}

// In the query a plus is a blank, unlike in the path, so ak+is gives "ak is" and ak%20is%2Bx gives
// "ak is+x". The first hsmtype decides even when it is empty. Names are decoded before they are
// compared but keep their case, and a=b shows that the split is at the first equals sign.
INSTANTIATE_TEST_SUITE_P(
    Queries, CardType,
    testing::Values(std::make_pair("", ""), std::make_pair("?", ""), std::make_pair("?hsmtype=akis", "akis"),
                    std::make_pair("?hsmtype=gemsafe&hsmtype=akis", "gemsafe"),
                    std::make_pair("?x=1&hsmtype=&hsmtype=akis", ""), std::make_pair("?hsmtype", ""),
                    std::make_pair("?HSMTYPE=akis", ""), std::make_pair("?hsmtype=ak+is", "ak is"),
                    std::make_pair("?hsmtype=ak%20is%2Bx", "ak is+x"), std::make_pair("?hsmtype=%C5%9F", "ş"),
                    std::make_pair("?hsm%74ype=seimens", "seimens"), std::make_pair("?hsmtype=a=b", "a=b")));

TEST_F(RequestHandler, UndecodableUriLeavesTheHandlerBeforeAnyAnswer) {
    for (const char* target : {"/a%zz", "/a?hsmtype=%zz", "/a%"}) {
        FakeExchange exchange("GET", target);
        // EXPECT_THROW also accepts a derived type such as Poco::URISyntaxException. The exception
        // passes through handle(), which means that handleRequest() does not turn it into an error
        // answer.
        EXPECT_THROW(handle(exchange), Poco::SyntaxException) << target;
        EXPECT_FALSE(exchange.response.sent()) << target;
        EXPECT_TRUE(routesRun.empty());
    }
}

// The client has gone: the route still ran and the error was still logged, with its status set; the
// failed send leaves nothing sent and throws nothing.
TEST_F(RequestHandler, SendFailureIsDropped) {
    // The last argument makes the exchange fail when the answer is sent. The status is still 200
    // afterwards and no further line is logged, so the failed send is not treated as an error of
    // the route.
    FakeExchange exchange("GET", "/a", "", true);
    EXPECT_NO_THROW(handle(exchange));
    EXPECT_EQ(routesRun, std::vector<std::string>{"a "});
    EXPECT_EQ(exchange.response.getStatus(), 200);
    EXPECT_FALSE(exchange.response.sent());
    EXPECT_EQ(exchange.response.sentBody(), "");
    EXPECT_EQ(lines, std::vector<std::string>{"0000 - Yeni istemci bağlandı."});

    lines.clear();
    FakeExchange failing("GET", "/nowhere", "", true);
    EXPECT_NO_THROW(handle(failing));
    EXPECT_EQ(failing.response.getStatus(), 404);
    EXPECT_EQ(failing.response.getReason(), "RESOURCE_NOT_FOUND");
    EXPECT_FALSE(failing.response.sent());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"0000 - Yeni istemci bağlandı.",
                                        "0000 - Hata oluştu. RESOURCE_NOT_FOUND - Kaynak bulunamadı"}));
}

TEST_F(RequestHandler, PrefixIsTheNumberOfThePocoThreadThatCreatedIt) {
    // run() builds the handler on the Poco thread, because the number is taken from the thread
    // that constructs it. The first recorded line comes from the constructor and the second from
    // log().
    struct Create : Poco::Runnable {
        std::shared_ptr<Signer> signer;
        std::vector<std::string> lines;
        void run() override {
            ServiceRequestHandler handler(
                signer, [this](const wxString& line) { lines.push_back(line.utf8_string()); }, testRoutes);
            handler.log("satır");
        }
    } create;
    create.signer = signer;
    Poco::Thread thread;
    thread.start(create);
    // join() has to come before create.lines is read, both to avoid a race and because create must
    // outlive the thread that uses it.
    thread.join();
    char prefix[16];
    // Thread number 7, for example, gives "0007 - ". Even the longest int needs 11 characters,
    // which with " - " and the terminator makes 15 of the 16 bytes.
    std::snprintf(prefix, sizeof prefix, "%04d - ", thread.id());
    EXPECT_EQ(create.lines, (std::vector<std::string>{std::string(prefix) + "Yeni istemci bağlandı.",
                                                      std::string(prefix) + "satır"}));
}

TEST(ClassifyCurrentException, FirstMatchingClauseWins) {
    // RestException is a Poco::Exception and an InvalidAccessException a Poco::Exception too: their
    // own clauses must come first.
    try {
        throw RestException(404, "RESOURCE_NOT_FOUND");
    } catch (...) {
        // The function works on the exception being handled, so it has to be called inside a catch
        // block.
        const FailureAnswer answer = classifyCurrentException();
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.reason, "RESOURCE_NOT_FOUND");
    }
    try {
        throw Poco::InvalidAccessException("x");
    } catch (...) {
        // Treated as a plain Poco::Exception this would be 500; 400 proves that the narrower
        // clause was reached.
        EXPECT_EQ(classifyCurrentException().status, 400);
    }
}

}  // namespace
}  // namespace DigitalSignature::Gui

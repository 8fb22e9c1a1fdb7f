// The agent's own route table over real loopback HTTP: preflight, unknown routes, the error body,
// the body rules of a route that reads a body, and the start-up lines.
#include "ExpectedAnswers.h"
#include "ServiceFixture.h"
#include "common/LogEvent.h"

#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace DigitalSignature::Gui::Testing {
namespace {

// The fixed headers as they appear in the reply, in its order; each must appear once.
std::vector<std::pair<std::string, std::string>> fixedHeadersOf(const HttpReply& reply) {
    std::set<std::string> names;
    // Only the name decides what is kept, so a fixed header sent twice lands in `found` twice. A
    // comparison with `fixedHeaders` then fails on a repeated, missing or reordered header, or on
    // a changed value.
    for (const auto& header : fixedHeaders) names.insert(header.first);
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& header : reply.headers) {
        if (names.count(header.first) != 0) found.push_back(header);
    }
    return found;
}

TEST(StartUp, LogsThreeLinesWithoutPrefixAsCommandEvents) {
    // The clock is read on both sides of the constructor, which starts the service and so writes
    // the three lines. Each timestamp must fall between the two readings, both ends included,
    // because a start within one second gives three equal numbers.
    const long before = static_cast<long>(std::time(nullptr));
    RunningService service;
    const long after = static_cast<long>(std::time(nullptr));
    // Port 0 only asks the system to choose a port, so a listening service must report the number
    // it really got. The second log line is compared with that same number.
    EXPECT_NE(service.port(), 0);
    const std::vector<LogEntry> entries = service.log().entries();
    // An ASSERT, because the lines below index the entries and would read past the end of a
    // shorter log.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].text, "Servis başlatılıyor.");
    EXPECT_EQ(entries[1].text, "Port " + std::to_string(service.port()) + " açıldı.");
    EXPECT_EQ(entries[2].text, "Servis başarılı şekilde başlatıldı.");
    for (const LogEntry& entry : entries) {
        EXPECT_EQ(entry.eventType, LOG_MESSAGE_EVENT);
        EXPECT_EQ(entry.id, 0);
        EXPECT_GE(entry.timestamp, before);  // whole seconds, not milliseconds
        EXPECT_LE(entry.timestamp, after);
    }
}

// The targets are a path routed for POST, a path without a route that also has a query, and a path
// whose trailing slash makes a GET fail with 404. All get the same answer, so a preflight does not
// depend on the route table.
TEST(Preflight, AnyPathAnswers200WithTheFixedHeadersOnly) {
    RunningService service;
    for (const char* target : {"/signature/signedinfo", "/no/such/route?hsmtype=x", "/certificate/"}) {
        // Drops the start-up lines on the first round and the previous target's lines later, so
        // the comparison below sees one request only.
        service.log().clear();
        const HttpReply reply = service.request("OPTIONS", target, "",
                                                {{"Origin", "https://sign.example"},
                                                 {"Access-Control-Request-Method", "POST"},
                                                 {"Access-Control-Request-Headers", "content-type"}});
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.reason, "OK") << target;
        EXPECT_EQ(fixedHeadersOf(reply), fixedHeaders) << target;
        EXPECT_FALSE(reply.hasHeader("Content-Type")) << target;
        EXPECT_EQ(reply.header("Content-Length"), "0") << target;
        EXPECT_EQ(reply.body, "") << target;
        // The whole list is compared: a preflight logs the connection and nothing else, neither an
        // error nor a route's line.
        EXPECT_EQ(service.log().requestLines(), std::vector<std::string>{"Yeni istemci bağlandı."}) << target;
    }
}

struct Unrouted {
    std::string method;
    std::string target;
};

// googletest finds this operator through the type's namespace and uses it to name the failing
// request. Without it the parameter would be printed as raw bytes.
std::ostream& operator<<(std::ostream& out, const Unrouted& request) {
    return out << request.method << " " << request.target;
}

class NotFound : public testing::TestWithParam<Unrouted> {};

TEST_P(NotFound, Answers404WithItsCodeAsReasonAndTheErrorBody) {
    RunningService service;
    service.log().clear();
    const HttpReply reply = service.request(GetParam().method, GetParam().target);
    // Built once for both checks below: its size in bytes is the expected Content-Length, its text
    // the expected body.
    const std::string body = errorBody("RESOURCE_NOT_FOUND", "Kaynak bulunamadı");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.reason, "RESOURCE_NOT_FOUND");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(fixedHeadersOf(reply), fixedHeaders);
    EXPECT_EQ(reply.header("Content-Length"), std::to_string(body.size()));
    // HEAD gets the same headers as the other methods, including the length of the error body, but
    // no body follows them.
    EXPECT_EQ(reply.body, GetParam().method == "HEAD" ? "" : body);

    const std::vector<std::string> lines = service.log().lines();
    ASSERT_EQ(lines.size(), 2u);
    const auto connected = LogCapture::splitPrefix(lines[0]);
    const auto failed = LogCapture::splitPrefix(lines[1]);
    EXPECT_EQ(connected.second, "Yeni istemci bağlandı.");
    EXPECT_EQ(failed.second, "Hata oluştu. RESOURCE_NOT_FOUND - Kaynak bulunamadı");
    // One thread handles the request from start to end, so both of its lines carry the same
    // four-byte prefix. That is what ties an error to its connection when requests overlap in the
    // log.
    EXPECT_EQ(connected.first.size(), 4u);
    EXPECT_EQ(connected.first, failed.first);
}

// Most of these are near misses of real routes: a trailing slash, a capital letter, a longer path,
// or the right path with the wrong method. Matching is therefore exact in path, case and method,
// and HEAD /certificate is not answered by the GET route.
INSTANTIATE_TEST_SUITE_P(
    Requests, NotFound,
    testing::Values(Unrouted{"GET", "/"}, Unrouted{"GET", "/nothing"}, Unrouted{"GET", "/certificate/"},
                    Unrouted{"GET", "/Certificate"}, Unrouted{"GET", "/CERTIFICATE?hsmtype=akis"},
                    Unrouted{"GET", "/certificate/list"}, Unrouted{"POST", "/certificate"},
                    Unrouted{"GET", "/signature"}, Unrouted{"GET", "/signature/signedinfo"},
                    Unrouted{"POST", "/signature/signedinfo/"}, Unrouted{"POST", "/signature/Validate"},
                    Unrouted{"PUT", "/signature"}, Unrouted{"DELETE", "/certificate"},
                    Unrouted{"PATCH", "/signaturecounter"}, Unrouted{"HEAD", "/certificate"}));

// One faulty body and the answer it must produce. `name` becomes part of the test's name, so it
// may hold only letters, digits and underscores and must be unique. `code` is expected both in the
// error body and in the log line.
struct BodyRule {
    std::string name;
    std::string body;
    int status;
    std::string code;
};

std::ostream& operator<<(std::ostream& out, const BodyRule& rule) {
    return out << rule.name;
}

// Rebuilds the text of POCO's failed conversion. type_info::name() differs between compilers, so
// the expected text takes the names from the same types instead of spelling them out.
std::string conversionToObject(const std::type_info& from) {
    return std::string("Can not convert ") + from.name() + " to " + typeid(Poco::JSON::Object::Ptr).name() +
           ".";
}

class SignedInfoBody : public testing::TestWithParam<BodyRule> {};

// Route 2 reads the certificate, signedInfo, pin and base64 before it touches the card, so these
// failures need no card. (A request without `pin` is no failure: the card holder is asked for it.)
TEST_P(SignedInfoBody, FailsBeforeTheCardWithTheRulesStatusAndCode) {
    RunningService service;
    service.log().clear();
    // The body is declared as text/plain and is still parsed as JSON: the cases expect the
    // parser's errors, not a refusal of the type.
    const HttpReply reply = service.request("POST", "/signature/signedinfo?hsmtype=akis", GetParam().body,
                                            {{"Content-Type", "text/plain"}});
    EXPECT_EQ(reply.status, GetParam().status);
    // Enough for this table, whose cases use no status besides 400 and 500. A case with another
    // status needs its own reason here.
    EXPECT_EQ(reply.reason, GetParam().status == 400 ? "Bad Request" : "Internal Server Error");
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(fixedHeadersOf(reply), fixedHeaders);
    EXPECT_EQ(reply.body, errorBody(GetParam().code, ""));
    const std::vector<std::string> lines = service.log().requestLines();
    // A lower bound, since the route may log lines of its own between the first and the last. It
    // also keeps front() and back() from being called on an empty list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Yeni istemci bağlandı.");
    // The separator stays even when the message is empty: EmptyBody ends with "unexpected end of
    // text - ", and a case without a code leaves two spaces before the dash.
    EXPECT_EQ(lines.back(), "Hata oluştu. " + GetParam().code + " - ");
}

// Text that does not parse and values that are empty give 400; JSON that parses but has the wrong
// shape gives 500. So `null` is a 400 while `5` and `[]` are 500. A certificate that is missing or
// is a string gives 500 with an empty code. SignedInfoNull also lacks `pin`, and the error is
// still about the empty value.
INSTANTIATE_TEST_SUITE_P(
    Rules, SignedInfoBody,
    testing::Values(
        BodyRule{"EmptyBody", "", 400, "unexpected end of text"},
        BodyRule{"NotJson", "abc", 400, "unexpected byte 'a' in value"},
        BodyRule{"NullBody", "null", 400, "Can not extract empty value."},
        BodyRule{"NumberBody", "5", 500, conversionToObject(typeid(Poco::Int64))},
        BodyRule{"ArrayBody", "[]", 500, conversionToObject(typeid(Poco::JSON::Array::Ptr))},
        BodyRule{"CertificateAsString", R"({"certificate": "AQ==", "signedInfo": "x", "pin": "1"})", 500, ""},
        BodyRule{"CertificateMissing", R"({"signedInfo": "x", "pin": "1"})", 500, ""},
        BodyRule{"KeyIdMissing", R"({"certificate": {"value": "MIIB"}, "signedInfo": "x", "pin": "1"})", 400,
                 "Can not convert empty value."},
        BodyRule{"SignedInfoMissing", R"({"certificate": {"keyId": "AQ=="}, "pin": "1"})", 400,
                 "Can not convert empty value."},
        BodyRule{"SignedInfoNull", R"({"certificate": {"keyId": "AQ=="}, "signedInfo": null})", 400,
                 "Can not convert empty value."}),
    [](const testing::TestParamInfo<BodyRule>& info) { return info.param.name; });

// A PIN sent as a JSON number that no number type holds: the parser's own message would quote it.
TEST(NumberOutOfRange, IsNeverEchoedInTheAnswerOrTheLog) {
    RunningService service;
    // The integers lie outside 64 bits: twenty nines already exceed 18446744073709551615, the
    // largest unsigned value. The last number has an exponent far beyond what a double can hold.
    for (const std::string number : {"123456789012345678901234567", "99999999999999999999",
                                     "-123456789012345678901234567", "98765432109876543210e99999"}) {
        SCOPED_TRACE(number);
        service.log().clear();
        const HttpReply reply = service.request(
            "POST", "/signature/signedinfo?hsmtype=akis",
            R"({"certificate": {"keyId": "AQ=="}, "signedInfo": "x", "pin": )" + number + "}");
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, errorBody("NUMBER_OUT_OF_RANGE", "İstekteki bir sayı değeri çok büyük"));
        // The first twenty digits without the sign, so a partial quote is found too.
        // "-123456789012345678901234567" gives "12345678901234567890", and the number with an
        // exponent gives the digits before its `e`.
        const std::string digits = number.substr(number[0] == '-' ? 1 : 0, 20);
        EXPECT_EQ(reply.body.find(digits), std::string::npos);
        for (const auto& line : service.log().lines())
            EXPECT_EQ(line.find(digits), std::string::npos) << line;
        EXPECT_EQ(service.log().requestLines().back(),
                  "Hata oluştu. NUMBER_OUT_OF_RANGE - İstekteki bir sayı değeri çok büyük");
    }
}

// Bodies of a declared length are read straight from the connection: each must end exactly where
// its length says, since the next request of a kept-alive connection may already follow it. Three
// requests sent in one write, bodies larger and smaller than a read block, each with its own fault.
TEST(PipelinedRequests, EachBodyEndsWhereItsLengthSays) {
    RunningService service;
    // `more` is pasted in as whole header lines, so each line in it must bring its own CRLF. The
    // blank line that ends the head comes after Content-Length.
    const auto post = [](const std::string& body, const std::string& more) {
        return "POST /signature/signedinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::string large(200 * 1024, 'x');
    // The first body has no certificate (500), the second has a keyId but no signedInfo (400), the
    // third is not JSON (400). A body read too short or too long would spoil its own parse or the
    // start of the next request, and so change this sequence. Only the last request asks to close,
    // which ends the exchange after the third answer.
    const std::string answer = rawExchange(
        service.port(), post(R"({"signedInfo": ")" + large + R"(", "pin": "1"})", "") +
                            post(R"({"certificate": {"keyId": "AQ=="}, "tag": ")" + large + "\"}", "") +
                            post("abc", "Connection: close\r\n"));
    std::vector<std::string> statusLines;
    for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
         at = answer.find("HTTP/1.1 ", at + 1))
        statusLines.push_back(answer.substr(at, answer.find("\r\n", at) - at));
    // Order counts as well: answers on one connection come back in the order of the requests.
    EXPECT_EQ(statusLines,
              (std::vector<std::string>{"HTTP/1.1 500 Internal Server Error", "HTTP/1.1 400 Bad Request",
                                        "HTTP/1.1 400 Bad Request"}));
    // The second and third answers are both 400, so their codes tell them apart.
    EXPECT_NE(answer.find(errorBody("Can not convert empty value.", "")), std::string::npos) << answer;
    EXPECT_NE(answer.find(errorBody("unexpected byte 'a' in value", "")), std::string::npos) << answer;
}

// A body that no route reads (an unknown route, a GET or a preflight that sends one) must not stay in
// the connection to be read as its next request: the answer closes the connection. The body here is
// itself a request, and a second one follows; a request whose body is read, or that has none, keeps
// the connection for the next.
TEST(UnreadBody, ClosesTheConnectionInsteadOfBeingReadAsTheNextRequest) {
    // A preflight gets 200 on any path, so if this text were ever read as a request, it would show
    // up as one more "HTTP/1.1 200 OK".
    const std::string smuggled = "OPTIONS /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string next = "OPTIONS /next HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const auto withLength = [](const std::string& head, const std::string& body) {
        return head + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body;
    };
    char size[16];
    // A chunk announces its length in hexadecimal: the 47 bytes of `smuggled` become "2f".
    std::snprintf(size, sizeof size, "%zx", smuggled.size());
    // `statusLines` tells what became of the connection. One entry means it closed after the first
    // answer; two mean that `next` was read and answered as well.
    const struct {
        const char* name;
        std::string first;
        std::vector<std::string> statusLines;
    } cases[] = {
        {"unknown route", withLength("POST /nowhere", smuggled), {"HTTP/1.1 404 RESOURCE_NOT_FOUND"}},
        {"GET with a body",
         withLength("GET /certificate?hsmtype=none", smuggled),
         {"HTTP/1.1 500 Internal Server Error"}},
        {"preflight with a body", withLength("OPTIONS /certificate", smuggled), {"HTTP/1.1 200 OK"}},
        {"chunked body to an unknown route",
         "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(size) + "\r\n" + smuggled + "\r\n0\r\n\r\n",
         {"HTTP/1.1 404 RESOURCE_NOT_FOUND"}},
        {"body read by its route",
         withLength("POST /signature/signedinfo", "{}"),
         {"HTTP/1.1 500 Internal Server Error", "HTTP/1.1 200 OK"}},
        {"no body",
         "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
         {"HTTP/1.1 404 RESOURCE_NOT_FOUND", "HTTP/1.1 200 OK"}},
    };
    RunningService service;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both requests go out together, so `next` is already on its way when the service decides
        // whether to keep the connection.
        const std::string answer = rawExchange(service.port(), c.first + next);
        std::vector<std::string> statusLines;
        for (std::size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
             at = answer.find("HTTP/1.1 ", at + 1))
            statusLines.push_back(answer.substr(at, answer.find("\r\n", at) - at));
        EXPECT_EQ(statusLines, c.statusLines) << answer;
        // The client must also be told of the close, so that it does not reuse the connection.
        // Cases with two answers are left out, because there `next` itself asks for the close.
        if (c.statusLines.size() == 1) {
            EXPECT_NE(answer.find("\r\nConnection: Close\r\n"), std::string::npos) << answer;
        }
    }
}

}  // namespace
}  // namespace DigitalSignature::Gui::Testing

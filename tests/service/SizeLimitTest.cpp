// A body larger than the limit is refused with 413 before it is held: from its Content-Length before
// a byte of it is read, and by counting when it comes chunked. The limit is made small here; the
// agent's own is 256 MiB.
#include "ExpectedAnswers.h"
#include "ServiceFixture.h"
#include "common/SizeLimit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace DigitalSignature::Gui::Testing {
namespace {

constexpr std::size_t limit = 4096;

class SizeLimit : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override { setMaximumDocumentSize(limit); }
    void TearDown() override { setMaximumDocumentSize(0); }

    // Ten seconds of silence end the reading: what a server waiting for the promised body would give.
    std::string exchange(const std::string& request, const std::string& afterInterim = std::string()) {
        return Testing::rawExchange(service.port(), request, afterInterim);
    }

    static std::string head(const std::string& target, const std::string& framing) {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n";
    }

    RunningService service;
};

// A JSON body of exactly `size` bytes that every route refuses quickly, without the card or the helper.
std::string jsonOfSize(std::size_t size) {
    const std::string prefix = "{\"service\":\"x\",\"document\":\"";
    return prefix + std::string(size - prefix.size() - 2, 'a') + "\"}";
}

void expectRefused(const std::string& answer) {
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 REQUEST_TOO_LARGE\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: Close\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(answer.find("\"errorCode\": \"REQUEST_TOO_LARGE\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"errorMessage\": \"İstek çok büyük. En fazla 256 MB gönderilebilir.\""),
              std::string::npos)
        << answer;
}

// Only the head arrives: had the handler waited for the promised bytes, no answer would come.
TEST_P(SizeLimit, DeclaredLengthAboveTheLimitIsRefusedBeforeTheBodyIsRead) {
    expectRefused(exchange(head(GetParam(), "Content-Length: 10737418240\r\n")));
    expectRefused(exchange(head(GetParam(), "Content-Length: " + std::to_string(limit + 1) + "\r\n")));
    EXPECT_EQ(service.log().requestLines().back(),
              "Hata oluştu. REQUEST_TOO_LARGE - İstek çok büyük. En fazla 256 MB gönderilebilir.");
}

// A client that asks first is not invited to send a body that will be refused: the first thing it
// reads is the 413, never "100 Continue".
TEST_P(SizeLimit, BodyThatWillBeRefusedIsNotInvited) {
    const std::string answer = exchange(
        head(GetParam(), "Content-Length: " + std::to_string(limit + 1) + "\r\nExpect: 100-continue\r\n"));
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer.substr(0, 200);
    expectRefused(answer);
    // A body within the limit is still invited.
    const std::string invited =
        exchange(head(GetParam(), "Content-Length: 2\r\nExpect: 100-continue\r\n"), "{}");
    EXPECT_EQ(invited.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << invited.substr(0, 200);
    EXPECT_EQ(invited.find(" 413 "), std::string::npos);
}

// A client that sends the whole refused body at once gets the 413 and then an orderly end of the
// connection: the agent reads and drops the rest instead of closing on unread input, which resets the
// connection (and may take the unread answer with it).
TEST_P(SizeLimit, RefusedBodyIsDrainedBeforeTheConnectionCloses) {
    const std::string body(4 << 20, 'a');
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(service.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        head(GetParam(), "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    const int endError = n < 0 ? errno : 0;
    ::close(fd);
    EXPECT_EQ(sent, request.size()) << "the rest of the body met a closed connection";
    EXPECT_EQ(n, 0) << "the connection ended with " << std::strerror(endError);
    expectRefused(answer);
}

TEST_P(SizeLimit, ChunkedBodyIsCountedAndRefusedPastTheLimit) {
    // Chunks of 1000 bytes of a valid JSON body: one byte past the limit is too much.
    const auto chunked = [](std::size_t size) {
        const std::string json = jsonOfSize(size);
        std::string body;
        for (std::size_t at = 0; at < json.size(); at += 1000) {
            const std::string piece = json.substr(at, 1000);
            char length[16];
            std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
            body += length + piece + "\r\n";
        }
        return body + "0\r\n\r\n";
    };
    expectRefused(exchange(head(GetParam(), "Transfer-Encoding: chunked\r\n") + chunked(limit + 1)));
    const std::string atLimit =
        exchange(head(GetParam(), "Transfer-Encoding: chunked\r\nConnection: close\r\n") + chunked(limit));
    EXPECT_EQ(atLimit.find(" 413 "), std::string::npos) << atLimit.substr(0, 200);
    EXPECT_EQ(atLimit.find("REQUEST_TOO_LARGE"), std::string::npos);
}

TEST_P(SizeLimit, BodyAtTheLimitIsRead) {
    const std::string body = jsonOfSize(limit);
    ASSERT_EQ(body.size(), limit);
    const HttpReply reply = service.request("POST", GetParam(), body);
    EXPECT_NE(reply.status, 413);
    EXPECT_NE(reply.body.find("errorCode"), std::string::npos);  // fails later, for its own reason
    EXPECT_EQ(reply.body.find("REQUEST_TOO_LARGE"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Routes, SizeLimit,
                         testing::Values("/signature/signedinfo", "/signature", "/signature/validate",
                                         "/signaturecounter", "/certificate/show"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

}  // namespace
}  // namespace DigitalSignature::Gui::Testing

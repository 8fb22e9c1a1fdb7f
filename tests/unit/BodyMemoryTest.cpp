// Memory that reading a request body takes, whatever the body's JSON shape, and that a declared
// Content-Length does not reserve. A program of its own, because it replaces the global allocation
// functions to count the bytes live at once.
#include "CountedAllocation.h"
#include "Samples.h"
#include "ServiceFixture.h"
#include "TitledBody.h"
#include "service/RequestBody.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <sstream>
#include <string>

namespace DigitalSignature::Gui {
namespace {

using Testing::peakGrowth;
using Testing::repeated;

constexpr std::size_t megabyte = 1 << 20;

using Shape = Testing::TitledBody;

class BodyMemory : public testing::TestWithParam<Shape> {};

// Measured before the bound: 33 times the body for an array of numbers, 10 times for many members.
TEST_P(BodyMemory, StaysWithinThreeTimesTheBody) {
    const std::string& body = GetParam().body;
    std::istringstream in(body);
    const std::size_t growth = peakGrowth([&] {
        try {
            RequestBody parsed(in);
        } catch (const std::exception&) {
            // Refused or not: what counts is what reading took.
        }
    });
    EXPECT_LE(growth, 3 * body.size())
        << growth / megabyte << " MiB for " << body.size() / megabyte << " MiB";
}

const std::size_t items = 2 * megabyte;

INSTANTIATE_TEST_SUITE_P(
    Shapes, BodyMemory,
    testing::Values(Shape{"ArrayOfNumbers", "{\"document\":[" + repeated("0", items) + "]}"},
                    Shape{"ManyMembers",
                          [] {
                              std::string text = "{";
                              for (std::size_t i = 0; i < items / 4; ++i)
                                  text += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":1";
                              return text + "}";
                          }()},
                    Shape{"ManySmallStrings", "{\"a\":[" + repeated("\"ab\"", items / 2) + "]}"},
                    Shape{"ManyNestedObjects", "{\"a\":[" + repeated("{\"k\":[]}", items / 4) + "]}"},
                    Shape{"ManyFractions", "[" + repeated("1.5", items / 2) + "]"},
                    Shape{"NestedLargeString", "{\"a\":[[\"" + std::string(8 * megabyte, 'x') + "\"]]}"},
                    Shape{"LargeMemberName", "{\"" + std::string(8 * megabyte, 'n') + "\":1}"},
                    Shape{"BareLargeString", "\"" + std::string(8 * megabyte, 's') + "\""},
                    Shape{"Document",
                          "{\"pin\":\"1\",\"document\":\"" + std::string(8 * megabyte, 'Q') + "\"}"}),
    Testing::titleOf<Shape>);

// A peer that declares 200 MB and sends a little: the agent holds what came, not what was promised.
TEST(BodyMemory, DeclaredLengthIsNotReservedAhead) {
    Testing::RunningService service;
    const std::string sent = "{\"document\":\"" + std::string(256 * 1024, 'A');
    const std::string request =
        "POST /signature HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200000000\r\n\r\n" + sent;
    std::string answer;
    const std::size_t growth =
        peakGrowth([&] { answer = Testing::rawExchange(service.port(), request, std::string(), true); });
    // The body ended early, inside its string: the parser's error for an unterminated text.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer.substr(0, 300);
    EXPECT_LT(growth, 16 * megabyte) << growth / megabyte << " MiB";
}

}  // namespace
}  // namespace DigitalSignature::Gui

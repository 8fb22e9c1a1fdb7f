// The service's own life: the address it listens on, port conflicts, restart, concurrency and
// stopping while requests still run. Uses routes of the test's own.
#include "Failures.h"
#include "ServiceFixture.h"
#include "app/errors/MessageBundle.h"
#include "common/LogEvent.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace DigitalSignature::Gui::Testing {
namespace {

using namespace std::chrono_literals;

// Lets a test hold requests inside a route and let them go.
class Gate {
public:
    // The gate is shared by the tests of this program, so the counts and the open state of one
    // test must not reach the next. After this, pass() blocks again.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        entered = 0;
        left = 0;
        open = false;
        released = 0;
    }

    // Called by the route: counts itself in and waits until the test lets it go.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        changed.notify_all();
        // The limit turns a forgotten release into a failed request instead of a worker that hangs
        // for good. The condition is tested again at each wake-up, so a release given before the
        // wait began is not lost.
        if (!changed.wait_for(lock, 30s, [this] { return open || released > 0; })) {
            throw std::runtime_error("GATE_TIMEOUT");
        }
        // Uses up one release while the mutex is still held. After releaseOne() with 16 requests
        // waiting, all wake, the first takes `released` from 1 to 0, and the other 15 go back to
        // waiting. An open gate uses up nothing.
        if (!open) --released;
    }

    // Called by a route as its last step. It marks the end of the route's own work; the answer may
    // not have been sent yet.
    void leave() {
        std::lock_guard<std::mutex> lock(mutex);
        ++left;
        changed.notify_all();
    }

    // True as soon as at least `count` requests have come in since reset(), false if that takes
    // more than 30 seconds. The counts only grow between resets, so a late look still succeeds.
    bool waitEntered(int count) {
        return waitFor([&] { return entered >= count; });
    }
    bool waitLeft(int count) {
        return waitFor([&] { return left >= count; });
    }

    // Reads the count without waiting, for a test that must show that no further request got in.
    int enteredCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }

    void releaseOne() {
        std::lock_guard<std::mutex> lock(mutex);
        ++released;
        // Routes and tests wait on the same condition variable for different things. Waking just
        // one could pick a test that waits for a count and leave the route asleep.
        changed.notify_all();
    }

    void openAll() {
        std::lock_guard<std::mutex> lock(mutex);
        // Stays open until reset(), so requests that arrive later pass without stopping.
        open = true;
        changed.notify_all();
    }

private:
    template <typename Condition>
    bool waitFor(Condition condition) {
        // The condition runs with this mutex held, which is why the lambdas above may read the
        // counters without locking.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, condition);
    }

    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    int left = 0;
    // Releases granted but not yet used by a waiting route.
    int released = 0;
    bool open = false;
};

// Global because a route is a plain function that gets only its context. It also has to outlive
// the service: one test destroys the service while a route still waits here.
Gate gate;

// The line is logged after the gate, so a test can stop the service first and have the route log
// into what is left.
void holdRoute(RouteContext& context) {
    gate.pass();
    context.log("Geç kalan satır.");
    context.response.setContentType("application/json");
    context.body = "{\n}";
    gate.leave();
}

void answerRoute(RouteContext& context) {
    context.response.setContentType("application/json");
    context.body = "{\n    \"hsmtype\": \"" + context.hsmType + "\"\n}";
}

void bigRoute(RouteContext& context) {
    gate.pass();
    context.response.setContentType("application/json");
    // Eight MiB is more than is normally taken up by socket buffers at once, so sending it really
    // meets the connection the client has given up.
    context.body.assign(8 * 1024 * 1024, ' ');
    gate.leave();
}

void throwSystemRoute(RouteContext&) {
    throw Poco::SystemException("VIEWER_NOT_STARTED");
}
void throwStandardRoute(RouteContext&) {
    throw std::runtime_error("NO_CERTIFICATE_FOUND");
}
void throwAnythingRoute(RouteContext&) {
    // An int is no exception class and has no text to pass on, so the answer needs a code of its
    // own: UNKNOWN_ERROR.
    throw 7;
}

// Service gets a pointer to this table, so it must live longer than any service built on it.
const std::vector<Route> routes{
    {"GET", "/hold", holdRoute},
    {"GET", "/answer", answerRoute},
    {"GET", "/big", bigRoute},
    {"GET", "/system", throwSystemRoute},
    {"GET", "/standard", throwStandardRoute},
    {"GET", "/anything", throwAnythingRoute},
};

class ServiceLife : public testing::Test {
protected:
    void SetUp() override { gate.reset(); }
    // Frees routes that still wait when a test ended early on a failed ASSERT; otherwise they
    // would sit out the 30 seconds.
    void TearDown() override { gate.openAll(); }
};

TEST_F(ServiceLife, ListensOnlyOn127001) {
    RunningService service(routes);
    EXPECT_EQ(service.request("GET", "/answer").status, 200);
    EXPECT_THROW(httpRequest(service.port(), "GET", "/answer", "", {}, "127.0.0.2"),
                 Poco::Net::ConnectionRefusedException);
}

TEST_F(ServiceLife, SecondServiceOnTheSamePortFailsAndTheFirstKeepsServing) {
    RunningService first(routes);
    LogCapture secondLog;
    Service second(first.port(), ServiceDependencies{&routes, nullptr, nullptr, nullptr});
    second.setLogTarget(&secondLog, LOG_MESSAGE_EVENT);
    EXPECT_EQ(errorOf<Poco::Net::NetException>([&] { second.start(); }),
              "Address already in use: 127.0.0.1:" + std::to_string(first.port()));
    // The announcement comes before the bind, so it is logged even though the start fails. The
    // lines about the opened port and the successful start must not follow.
    EXPECT_EQ(secondLog.lines(), std::vector<std::string>{"Servis başlatılıyor."});
    // Stopping the service that failed to start must not disturb the first one, which is asked
    // again below.
    second.stop();
    EXPECT_EQ(first.request("GET", "/answer").status, 200);
}

// Another program's socket cannot listen beside the service, whatever reuse options it sets.
TEST_F(ServiceLife, AnotherSocketCannotBindThePortWhileTheServiceListens) {
    RunningService service(routes);
    const struct {
        const char* name;
        int option;
    } cases[] = {{"SO_REUSEADDR", SO_REUSEADDR}, {"SO_REUSEPORT", SO_REUSEPORT}, {"no option", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int other = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(other, 0);
        const int on = 1;
        // Option 0 stands for a plain socket on which no option is set.
        if (c.option != 0) {
            ASSERT_EQ(::setsockopt(other, SOL_SOCKET, c.option, &on, sizeof on), 0);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(service.port()));
        EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(other);
    }
    EXPECT_EQ(service.request("GET", "/answer").status, 200);
}

TEST_F(ServiceLife, AfterStopThePortIsClosedAndBindsAgainAtOnce) {
    int port = 0;
    {
        RunningService first(routes);
        port = first.port();
        // Served connections that the server closed leave TIME_WAIT behind on its side.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(first.request("GET", "/answer").status, 200);
        first.stop();
        EXPECT_THROW(httpRequest(port, "GET", "/answer"), Poco::Net::ConnectionRefusedException);
    }
    LogCapture log;
    Service again(port, ServiceDependencies{&routes, nullptr, nullptr, nullptr});
    again.setLogTarget(&log, LOG_MESSAGE_EVENT);
    // Linux refuses to bind a port with connections in TIME_WAIT unless the listening socket sets
    // SO_REUSEADDR, so a start without it could fail here for a while.
    ASSERT_NO_THROW(again.start());
    EXPECT_EQ(again.getPort(), port);
    EXPECT_EQ(httpRequest(port, "GET", "/answer?hsmtype=akis").body, "{\n    \"hsmtype\": \"akis\"\n}");
    again.stop();
}

TEST_F(ServiceLife, StopAndStartFailureAreSafeWithoutAServer) {
    Service neverStarted(0, ServiceDependencies{&routes, nullptr, nullptr, nullptr});
    EXPECT_NO_THROW(neverStarted.stop());
    // Called twice on purpose: stop() may be repeated, also when start() never ran.
    EXPECT_NO_THROW(neverStarted.stop());
    // No log target: lines are dropped.
    EXPECT_NO_THROW(neverStarted.log(wxString::FromUTF8("satır")));
}

TEST_F(ServiceLife, KeptAliveConnectionIsNotServedAfterStop) {
    RunningService service(routes);
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(service.port()));
    session.setKeepAlive(true);
    session.setTimeout(Poco::Timespan(30, 0));
    // The body is read to its end, which a POCO session needs before the same connection can carry
    // the next request.
    const auto get = [&session] {
        Poco::Net::HTTPRequest request("GET", "/answer", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
        return response.getStatus();
    };
    // Opens the connection and leaves it idle but alive, the state in which stop() has to find it.
    ASSERT_EQ(get(), 200);
    service.stop();
    // The idle connection was shut down; POCO's client would reconnect, which is refused now.
    EXPECT_THROW(get(), Poco::Exception);
}

TEST_F(ServiceLife, ConcurrentRequestsLogWithDifferentThreadPrefixes) {
    RunningService service(routes);
    service.log().clear();
    std::vector<std::thread> clients;
    std::vector<int> statuses(2);
    for (int i = 0; i < 2; ++i) {
        // Each thread writes only its own element and the vector is not resized meanwhile, so the
        // statuses need no lock. They are read after the joins.
        clients.emplace_back([&, i] { statuses[i] = service.request("GET", "/hold").status; });
    }
    // Both handlers exist at the same time before either may finish.
    ASSERT_TRUE(gate.waitEntered(2));
    // Opened only once both requests are inside. Otherwise one worker could serve them one after
    // the other, and both would log with the same prefix.
    gate.openAll();
    for (auto& client : clients) client.join();
    EXPECT_EQ(statuses, (std::vector<int>{200, 200}));

    std::set<std::string> prefixes;
    for (const std::string& line : service.log().lines()) {
        const auto [prefix, text] = LogCapture::splitPrefix(line);
        // The held route logs a line of its own as well; counting only the connection lines takes
        // one prefix per request.
        if (text == "Yeni istemci bağlandı.") prefixes.insert(prefix);
    }
    EXPECT_EQ(prefixes.size(), 2u);
}

TEST_F(ServiceLife, SixteenWorkersServeAndTheSeventeenthWaits) {
    RunningService service(routes);
    std::vector<std::thread> clients;
    std::vector<int> statuses(17);
    for (int i = 0; i < 17; ++i) {
        clients.emplace_back([&, i] { statuses[i] = service.request("GET", "/hold").status; });
    }
    ASSERT_TRUE(gate.waitEntered(16));
    std::this_thread::sleep_for(300ms);  // room for a seventeenth worker, if there were one
    EXPECT_EQ(gate.enteredCount(), 16);
    // One finished request frees one worker, and that worker must pick up the request that was
    // waiting. The count reaches 17 although 15 requests are still held.
    gate.releaseOne();
    EXPECT_TRUE(gate.waitEntered(17));
    gate.openAll();
    for (auto& client : clients) client.join();
    EXPECT_EQ(statuses, std::vector<int>(17, 200));
}

// Stopping does not wait for a request without end, and the request's later lines go nowhere:
// the Service (and its log target) are destroyed while the route still runs.
TEST_F(ServiceLife, StopWithARequestInFlightReturnsAndDropsItsLaterLines) {
    // Held by pointer so that the test can destroy the service, its log included, at a chosen
    // moment while the route is still running.
    auto service = std::make_unique<RunningService>(routes);
    const int port = service->port();
    bool answered = true;
    std::thread client([&] {
        try {
            httpRequest(port, "GET", "/hold");
        } catch (const Poco::Exception&) {
            answered = false;
        }
    });
    ASSERT_TRUE(gate.waitEntered(1));
    service->stop();  // returns although the route still holds: the grace is bounded
    EXPECT_THROW(httpRequest(port, "GET", "/answer"), Poco::Net::ConnectionRefusedException);
    // Copied out now, because the log goes away with the service in the next step.
    const std::vector<std::string> lines = service->log().requestLines();
    service.reset();

    gate.openAll();  // the route now logs and answers through what is left
    // Waits until the route has gone through its log call and filled its body with the service
    // already gone.
    ASSERT_TRUE(gate.waitLeft(1));
    client.join();
    EXPECT_FALSE(answered);
    EXPECT_EQ(lines, std::vector<std::string>{"Yeni istemci bağlandı."});
}

// A client that goes away before its answer ends the request quietly (no SIGPIPE either); the
// service keeps serving.
class ClientGone : public ServiceLife, public testing::WithParamInterface<bool> {};

TEST_P(ClientGone, BeforeTheAnswerIsDropped) {
    const bool reset = GetParam();
    RunningService service(routes);
    {
        Poco::Net::StreamSocket socket(
            Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(service.port())));
        const std::string request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        // The request has to be inside the route before the socket closes, so that the client is
        // surely gone before there is any answer to send.
        ASSERT_TRUE(gate.waitEntered(1));
        // A linger time of zero makes close() reset the connection at once, while the other case
        // ends it in the normal way. The server meets a different error in each.
        if (reset) socket.setLinger(true, 0);
        socket.close();
    }
    gate.openAll();
    ASSERT_TRUE(gate.waitLeft(1));
    EXPECT_EQ(service.request("GET", "/answer").status, 200);
}

INSTANTIATE_TEST_SUITE_P(ResetOrClosed, ClientGone, testing::Bool());

// `code` is what the answer and the log must show; for the thrown int it differs from anything the
// route supplied.
struct ThrownOverHttp {
    std::string target;
    int status;
    std::string reason;
    std::string code;
};

// Does not build on ServiceLife, since the routes used here never touch the gate.
class CatchChainOverHttp : public testing::TestWithParam<ThrownOverHttp> {};

TEST_P(CatchChainOverHttp, ReachesTheWire) {
    RunningService service(routes);
    service.log().clear();
    const HttpReply reply = service.request("GET", GetParam().target);
    // Looked up in the bundle instead of written out, so a new wording does not break the test.
    // The answer and the log must both use this text.
    const std::string text = MessageBundle().getMessage(GetParam().code);
    EXPECT_EQ(reply.status, GetParam().status);
    EXPECT_EQ(reply.reason, GetParam().reason);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(reply.error().code, GetParam().code);
    EXPECT_EQ(reply.error().message, text);
    EXPECT_EQ(service.log().requestLines(),
              (std::vector<std::string>{"Yeni istemci bağlandı.",
                                        "Hata oluştu. " + GetParam().code + " - " + text}));
}

// The first two codes are the texts of the thrown exceptions, one from POCO and one from the
// standard library. Whatever the kind, the status is 500.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CatchChainOverHttp,
    testing::Values(ThrownOverHttp{"/system", 500, "Internal Server Error", "VIEWER_NOT_STARTED"},
                    ThrownOverHttp{"/standard", 500, "Internal Server Error", "NO_CERTIFICATE_FOUND"},
                    ThrownOverHttp{"/anything", 500, "Internal Server Error", "UNKNOWN_ERROR"}));

}  // namespace
}  // namespace DigitalSignature::Gui::Testing

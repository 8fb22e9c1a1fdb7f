#pragma once

// In-process service for HTTP tests: a real Service on a free 127.0.0.1 port, its activity-log lines
// captured, and a small HTTP client. Typical use:
//
//     DigitalSignature::Gui::Testing::RunningService service;          // the agent's own routes
//     auto reply = service.request("POST", "/signature/signedinfo?hsmtype=akis",
//                                  R"({"certificate": {"keyId": "AQ=="}, "signedInfo": "x"})");
//     EXPECT_EQ(reply.status, 400);
//     EXPECT_EQ(reply.reason, "Bad Request");
//     EXPECT_EQ(reply.error().code, "Can not convert empty value.");
//     auto lines = service.log().requestLines();   // request lines, prefix removed
//
// Tests that need the SoftHSM token or the fault module set SOFTHSM2_CONF / LD_LIBRARY_PATH through
// ctest's ENVIRONMENT as usual: the Service's Client loads modules in this process. FakeExchange.h
// drives a handler or a route without any network.
//
// Every request line is posted before the answer is sent, so once `request` returns, all the lines
// of that request are in the log.

#include "service/Routes.h"
#include "service/Service.h"

#include <wx/event.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace DigitalSignature::Gui::Testing {

// One posted log event, as the main window would have received it.
struct LogEntry {
    std::string text;  // UTF-8
    int eventType = 0;
    int id = 0;
    long timestamp = 0;  // whole seconds since the epoch
};

// A log target that keeps every event posted to it; safe to post to from any thread.
class LogCapture : public wxEvtHandler {
public:
    void AddPendingEvent(const wxEvent& event) override;
    void QueueEvent(wxEvent* event) override;

    std::vector<LogEntry> entries() const;
    // The texts of all lines, in posting order.
    std::vector<std::string> lines() const;
    // Lines that carry a request's "NNNN - " prefix, with the prefix removed.
    std::vector<std::string> requestLines() const;
    void clear();

    // Waits (up to `limit`) until `count` lines have been posted; true when they have.
    bool waitForLines(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // "0007 - Yeni istemci bağlandı." -> {"0007", "Yeni istemci bağlandı."}; no prefix -> {"", text}.
    static std::pair<std::string, std::string> splitPrefix(const std::string& line);

private:
    void keep(const wxEvent& event);

    mutable std::mutex mutex;
    std::vector<LogEntry> kept;
};

struct HttpReply {
    int status = 0;
    std::string reason;
    // In the order received; names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool hasHeader(const std::string& name) const;      // case-insensitive
    std::string header(const std::string& name) const;  // first value, or empty

    // The members of an error body {"error": {"errorCode", "errorMessage"}}; throws when the body
    // is not one.
    struct ErrorBody {
        std::string code;
        std::string message;
    };
    ErrorBody error() const;
};

// One request over a fresh connection to 127.0.0.1:`port`. `target` is the path with the query
// string, sent as given. A body, even an empty one, is sent with its Content-Length for every
// method except GET, HEAD and OPTIONS. `headers` are added to the request.
// Sends `request` as raw bytes to 127.0.0.1:`port` and reads the answer until the server closes the
// connection (or ten seconds of silence). `afterInterim` is sent once the server has answered something
// (an interim 100); with `endSending` the sending side is shut down right after `request`.
std::string rawExchange(int port, const std::string& request, const std::string& afterInterim = std::string(),
                        bool endSending = false);

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::string& body = std::string(),
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& host = "127.0.0.1");

// A started Service on a free port with a LogCapture as its log target; stopped when destroyed.
class RunningService {
public:
    // The agent's own route table.
    RunningService();
    // A table of the test's own; it must outlive this object.
    explicit RunningService(const std::vector<Route>& routes);
    explicit RunningService(ServiceDependencies dependencies);
    ~RunningService();
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    int port() const { return httpService->getPort(); }
    Service& service() { return *httpService; }
    LogCapture& log() { return *capture; }

    HttpReply request(const std::string& method, const std::string& target,
                      const std::string& body = std::string(),
                      const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

    // Stops the service now (the destructor would otherwise); the log target stays readable.
    void stop();

private:
    // Declared first so it outlives the Service that posts to it.
    std::unique_ptr<LogCapture> capture;
    std::unique_ptr<Service> httpService;
};

}  // namespace DigitalSignature::Gui::Testing

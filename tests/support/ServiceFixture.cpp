/*
 * Runs a Service inside the test process and talks to it over real sockets. RunningService ties a
 * LogCapture to the Service before starting it; request() then goes through httpRequest, which
 * opens a connection of its own and returns the whole answer as an HttpReply. rawExchange goes
 * below the HTTP client, for requests that such a client would not send. Log events may arrive on
 * other threads than the test's, so a mutex guards the kept entries and readers work on copies.
 */
#include "ServiceFixture.h"

#include "Waiting.h"

#include "common/LogEvent.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace DigitalSignature::Gui::Testing {

void LogCapture::AddPendingEvent(const wxEvent& event) {
    keep(event);
}

// The handler owns a queued event, so it is deleted here once its values are copied.
void LogCapture::QueueEvent(wxEvent* event) {
    keep(*event);
    delete event;
}

// Copies plain values out at once instead of queueing the event, so no event loop has to run for a
// line to be seen. An event that is not a wxCommandEvent is kept with empty text.
void LogCapture::keep(const wxEvent& event) {
    LogEntry entry;
    if (const auto* command = dynamic_cast<const wxCommandEvent*>(&event)) {
        entry.text = command->GetString().utf8_string();
    }
    entry.eventType = event.GetEventType();
    entry.id = event.GetId();
    entry.timestamp = event.GetTimestamp();
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back(std::move(entry));
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> texts;
    // entries() returns a copy, so the mutex is free again while this loop runs.
    for (const LogEntry& entry : entries()) texts.push_back(entry.text);
    return texts;
}

std::vector<std::string> LogCapture::requestLines() const {
    std::vector<std::string> texts;
    for (const std::string& line : lines()) {
        auto [prefix, text] = splitPrefix(line);
        if (!prefix.empty()) texts.push_back(text);
    }
    return texts;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    kept.clear();
}

bool LogCapture::waitForLines(size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(
        [&] {
            // Locked anew for each poll and released during the sleep, so that posting threads can
            // add the lines being waited for.
            std::lock_guard<std::mutex> lock(mutex);
            return kept.size() >= count;
        },
        limit, std::chrono::milliseconds(5));
}

std::pair<std::string, std::string> LogCapture::splitPrefix(const std::string& line) {
    const auto separator = line.find(" - ");
    // The prefix is at least four digits: "0007 - a - b" splits at the first separator into "0007"
    // and "a - b", "12345 - a" also counts, but "007 - a" comes back whole with an empty prefix.
    if (separator == std::string::npos || separator < 4) return {std::string(), line};
    for (size_t i = 0; i < separator; ++i) {
        if (line[i] < '0' || line[i] > '9') return {std::string(), line};
    }
    return {line.substr(0, separator), line.substr(separator + 3)};
}

bool HttpReply::hasHeader(const std::string& name) const {
    for (const auto& header : headers) {
        if (Poco::icompare(header.first, name) == 0) return true;
    }
    return false;
}

// A missing header and an empty one both give an empty string; hasHeader tells them apart.
std::string HttpReply::header(const std::string& name) const {
    for (const auto& header : headers) {
        if (Poco::icompare(header.first, name) == 0) return header.second;
    }
    return std::string();
}

// Text that is not JSON, or whose top level is not an object, already throws in the first
// statement; a missing errorCode or errorMessage throws in getValue.
HttpReply::ErrorBody HttpReply::error() const {
    const Poco::JSON::Object::Ptr outer = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
    const Poco::JSON::Object::Ptr inner = outer->getObject("error");
    if (inner.isNull()) throw std::runtime_error("no error object in: " + body);
    return {inner->getValue<std::string>("errorCode"), inner->getValue<std::string>("errorMessage")};
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      const std::string& host) {
    Poco::Net::HTTPClientSession session(host, static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers) request.add(name, value);
    const bool bodyless = method == "GET" || method == "HEAD" || method == "OPTIONS";
    // An empty POST thus carries Content-Length: 0, and an empty GET carries no length. A GET that
    // is given a body does get one, so the server can tell where the body ends.
    if (!body.empty() || !bodyless) request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    std::ostream& out = session.sendRequest(request);
    out.write(body.data(), static_cast<std::streamsize>(body.size()));

    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    reply.status = response.getStatus();
    reply.reason = response.getReason();
    for (const auto& header : response) reply.headers.emplace_back(header.first, header.second);
    // The body is read to its end here because the stream belongs to the session, which goes when
    // this function returns.
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

RunningService::RunningService() : RunningService(ServiceDependencies{}) {}

RunningService::RunningService(const std::vector<Route>& routes)
    : RunningService(ServiceDependencies{&routes, nullptr, nullptr, nullptr}) {}

RunningService::RunningService(ServiceDependencies dependencies)
    : capture(std::make_unique<LogCapture>()),
      httpService(std::make_unique<Service>(0, std::move(dependencies))) {
    // Set before start(), so that lines posted while the service starts are captured too.
    httpService->setLogTarget(capture.get(), LOG_MESSAGE_EVENT);
    httpService->start();
}

RunningService::~RunningService() {
    // After an explicit stop() this calls the Service's stop a second time, which it has to
    // tolerate.
    stop();
}

HttpReply RunningService::request(const std::string& method, const std::string& target,
                                  const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) const {
    return httpRequest(httpService->getPort(), method, target, body, headers);
}

void RunningService::stop() {
    httpService->stop();
}

std::string rawExchange(int port, const std::string& request, const std::string& afterInterim,
                        bool endSending) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("cannot create a socket");
    // Bounds each recv rather than the whole exchange. When it runs out, recv returns -1, the loop
    // below ends, and what has arrived so far is returned without an exception.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // The request must go out in a single send; a short count is treated as failure. MSG_NOSIGNAL
    // turns a connection closed by the server into an error return, where SIGPIPE would end the
    // test program.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        throw std::runtime_error("cannot send the request");
    }
    // Closes one direction only: the server sees the end of the input and can still answer.
    if (endSending) ::shutdown(fd, SHUT_WR);
    std::string pending = afterInterim;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<size_t>(n));
        // The first bytes received, whatever they are, release the second part. Clearing it keeps
        // later chunks from sending it again. It needs the sending side still open, so it does not
        // combine with endSending.
        if (!pending.empty()) {
            ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            pending.clear();
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace DigitalSignature::Gui::Testing

/*
 * Keeps both sides of an HTTP exchange in memory: the request reads its body from a string stream,
 * and the response collects what is written into another. FakeExchange ties the two together, so
 * that request.response() is the same object the test inspects afterwards. A response can be sent
 * once, and a simulated broken connection shows up as an exception from send().
 */
#pragma once

// A request and its response without a network, to drive a ServiceRequestHandler (or a route
// procedure) directly:
//
//     FakeExchange exchange("POST", "/signature/signedinfo?hsmtype=akis", R"({"pin": "1"})");
//     handler.handleRequest(exchange.request, exchange.response);
//     exchange.response.getStatus(); exchange.response.getReason(); exchange.response.sentBody();
//
// The response records what the handler set and what it wrote after send().

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace DigitalSignature::Gui::Testing {

class FakeResponse : public Poco::Net::HTTPServerResponse {
public:
    // With `failOnSend` set, send() throws as it does when the client has gone away.
    explicit FakeResponse(bool failOnSend = false) : failOnSend(failOnSend) {}

    void sendContinue() override {}
    std::ostream& send() override {
        // Checked before wasSent is set, so after a simulated failure sent() still reports false
        // and the body stays empty.
        if (failOnSend) throw Poco::IOException("Broken pipe");
        if (wasSent) throw std::logic_error("response sent twice");
        wasSent = true;
        return out;
    }
    // Throws, as redirect and requireAuthentication do, so a handler that takes one of these paths
    // fails loudly instead of appearing to have answered.
    void sendFile(const std::string&, const std::string&) override { throw std::logic_error("not used"); }
    void sendBuffer(const void* buffer, std::size_t length) override {
        // The length header is set before send(), the order a real connection needs because send()
        // writes the headers out. Going through send() also applies its failure and sent-twice
        // checks.
        setContentLength64(static_cast<Poco::Int64>(length));
        send().write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    }
    void redirect(const std::string&, HTTPStatus) override { throw std::logic_error("not used"); }
    void requireAuthentication(const std::string&) override { throw std::logic_error("not used"); }
    bool sent() const override { return wasSent; }

    std::string sentBody() const { return out.str(); }

private:
    bool failOnSend;
    bool wasSent = false;
    std::ostringstream out;
};

class FakeRequest : public Poco::Net::HTTPServerRequest {
public:
    FakeRequest(const std::string& method, const std::string& uri, const std::string& body,
                FakeResponse& response)
        : body(body), params(new Poco::Net::HTTPServerParams), fakeResponse(response) {
        setMethod(method);
        setURI(uri);
        setVersion(HTTP_1_1);
        // Here body is the constructor's string, not the stream member of the same name. An empty
        // one leaves the request without a Content-Length header.
        if (!body.empty()) setContentLength64(static_cast<Poco::Int64>(body.size()));
    }

    std::istream& stream() override { return body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return address; }
    const Poco::Net::SocketAddress& serverAddress() const override { return address; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params; }
    Poco::Net::HTTPServerResponse& response() const override { return fakeResponse; }
    bool secure() const override { return false; }

private:
    std::istringstream body;
    Poco::Net::SocketAddress address{"127.0.0.1", 14100};
    // HTTPServerParams is reference counted, so it is created with new and released by this
    // pointer.
    Poco::Net::HTTPServerParams::Ptr params;
    FakeResponse& fakeResponse;
};

struct FakeExchange {
    FakeExchange(const std::string& method, const std::string& uri, const std::string& body = std::string(),
                 bool failOnSend = false)
        : response(failOnSend), request(method, uri, body, response) {}

    // Declared before request, whose constructor takes a reference to it; the response is
    // therefore built first and destroyed last.
    FakeResponse response;
    FakeRequest request;
};

}  // namespace DigitalSignature::Gui::Testing

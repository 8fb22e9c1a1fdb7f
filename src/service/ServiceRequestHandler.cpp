#include "service/ServiceRequestHandler.h"

#include "app/errors/ErrorCodes.h"
#include "app/errors/MessageBundle.h"
#include "app/errors/RestException.h"
#include "common/SiteConsent.h"
#include "common/Utf8.h"
#include "service/GracefulClose.h"
#include "service/RequestBody.h"
#include "signing/Signer.h"

#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/TextConverter.h>
#include <Poco/Thread.h>
#include <Poco/URI.h>
#include <Poco/UTF8Encoding.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <utility>

namespace DigitalSignature::Gui {

namespace {
// Answers above this size (signed documents) go out in large writes.
constexpr std::size_t largeAnswer = 1 << 20;

// The head through the response, the body straight to the connection's socket in large writes: the
// response's own streams (sendBuffer's too) hand the socket 4 KiB at a time, one send call each, and
// the receiving side then wakes as often.
void sendLargeAnswer(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                     const std::string& body) {
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (served == nullptr) {
        response.sendBuffer(body.data(), body.size());
        return;
    }
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    response.send().flush();
    Poco::Net::StreamSocket& socket = served->socket();
    std::size_t sent = 0;
    while (sent < body.size()) {
        const int count = socket.sendBytes(
            body.data() + sent, static_cast<int>(std::min<std::size_t>(body.size() - sent, 1 << 30)));
        if (count <= 0) throw Poco::IOException("connection closed while answering");
        sent += static_cast<std::size_t>(count);
    }
}
}  // namespace

namespace {

// Sent on every answer, preflight included, in this order.
const std::pair<const char*, const char*> fixedHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET,POST,OPTIONS"},
    {"Access-Control-Allow-Headers",
     "accept,authorization,content-type,soapaction,x-requested-with,username,password,user-agent"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Cache-Control", "no-cache, no-store, max-age=0, must-revalidate, no-cache"},
    {"Pragma", "no-cache"},
    {"Expires", "0"},
};

FailureAnswer standardFailure(Poco::Net::HTTPResponse::HTTPStatus status, std::string code) {
    return {status, Poco::Net::HTTPResponse::getReasonForStatus(status), std::move(code)};
}

// A library message may carry a stray byte (a parse error quoting a cut-off character). The JSON
// body must stay UTF-8, and wx would turn the whole log line into an empty one: such bytes become "?".
std::string validUtf8(const std::string& text) {
    if (isValidUtf8(text)) return text;  // every line of our own: no converter set up per line
    Poco::UTF8Encoding utf8;
    Poco::TextConverter converter(utf8, utf8);
    std::string repaired;
    return converter.convert(text, repaired) == 0 ? text : repaired;
}

// The texts of the error codes, built once for the process instead of once per request.
const MessageBundle& sharedBundle() {
    static const MessageBundle bundle;
    return bundle;
}

}  // namespace

namespace {

// The status by the kind of exception alone.
FailureAnswer classifyByKind() {
    using Poco::Net::HTTPResponse;
    try {
        throw;
    } catch (const RestException& e) {
        return {static_cast<HTTPResponse::HTTPStatus>(e.status()), e.message(), e.message()};
    } catch (const Poco::InvalidAccessException& e) {
        return standardFailure(HTTPResponse::HTTP_BAD_REQUEST, e.message());
    } catch (const Poco::JSON::JSONException& e) {
        return standardFailure(HTTPResponse::HTTP_BAD_REQUEST, e.message());
    } catch (const Poco::SystemException& e) {
        return standardFailure(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.message());
    } catch (const Poco::Exception& e) {
        return standardFailure(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.message());
    } catch (const std::exception& e) {
        return standardFailure(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.what());
    } catch (...) {
        return standardFailure(HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "UNKNOWN_ERROR");
    }
}

}  // namespace

FailureAnswer classifyCurrentException() {
    FailureAnswer answer = classifyByKind();
    // A registered code answers with its registered status, whatever carried it.
    const ErrorCode* row = findErrorCode(answer.code);
    if (row != nullptr && row->status != answer.status)
        answer = standardFailure(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(row->status),
                                 std::move(answer.code));
    return answer;
}

ServiceRequestHandler::ServiceRequestHandler(std::shared_ptr<Signer> signer, LogCallback logCallback,
                                             const std::vector<Route>& routes,
                                             std::shared_ptr<RunningRequests> running,
                                             std::shared_ptr<SiteConsent> consent)
    : signer(std::move(signer)),
      logCallback(std::move(logCallback)),
      threadNumber(Poco::Thread::current() != nullptr ? Poco::Thread::current()->id() : 0),
      routes(routes),
      runningScope(std::move(running)),
      consent(std::move(consent)) {
    log("Yeni istemci bağlandı.");
}

ServiceRequestHandler::~ServiceRequestHandler() = default;

void ServiceRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response) {
    // A URI that cannot be parsed or decoded leaves here; the server answers it with its own 500.
    const Poco::URI uri(request.getURI());
    std::map<std::string, std::string> query;
    for (auto& parameter : uri.getQueryParameters()) query.emplace(std::move(parameter));  // first one wins
    const auto hsmTypeParameter = query.find("hsmtype");
    const std::string hsmType = hsmTypeParameter == query.end() ? std::string() : hsmTypeParameter->second;

    std::string body;
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_OPTIONS) {
        try {
            runRoute(request, response, uri.getPath(), hsmType, body);
        } catch (...) {
            const FailureAnswer answer = classifyCurrentException();
            response.setStatusAndReason(answer.status, answer.reason);
            response.setContentType("application/json");
            writeError(answer.code, body);
        }
    }

    const bool refusedUnread = response.getStatus() == Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE;
    // A body refused, or answered without being read (an unknown route, a GET that sent one): what is
    // left of it would be read as the connection's next request, so the connection ends here.
    const bool leftUnread = refusedUnread || !bodyReadToItsEnd(request);
    if (leftUnread) response.setKeepAlive(false);
    try {
        for (const auto& [name, value] : fixedHeaders) response.set(name, value);
        if (body.size() > largeAnswer && !refusedUnread) {
            sendLargeAnswer(request, response, body);
        } else {
            // Flushed here, not when the response object goes: a stop shuts the connection down in
            // between, and a refused request's sending side is shut down next.
            response.setContentLength64(static_cast<Poco::Int64>(body.size()));
            std::ostream& out = response.send();
            out.write(body.data(), static_cast<std::streamsize>(body.size()));
            out.flush();
        }
    } catch (...) {
        // The client has gone away; nothing is left to tell it.
    }
    if (leftUnread) finishUnreadRequest(request);
}

void ServiceRequestHandler::runRoute(Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response, const std::string& path,
                                     const std::string& hsmType, std::string& body) {
    for (const Route& route : routes) {
        if (request.getMethod() != route.method || path != route.path) continue;
        // Browsers send Origin on every cross-origin call; a request without it comes from a program
        // on this computer, which needs no consent.
        const std::string origin = request.get("Origin", "");
        const bool needsConsent = consent != nullptr && routeNeedsConsent(path);
        // A site the holder refused is turned away before its body is read.
        if (needsConsent) consent->refuseAtOnce(origin);
        const auto logLine = [this](const std::string& line) { log(line); };
        RouteContext context{request,
                             response,
                             signer->client(),
                             *signer,
                             hsmType,
                             logLine,
                             body,
                             [this, needsConsent, origin, logLine] {
                                 if (needsConsent) consent->require(origin, logLine);
                             }};
        route.run(context);
        return;
    }
    throw RestException(404, "RESOURCE_NOT_FOUND");
}

void ServiceRequestHandler::log(const std::string& line) {
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "%04d - ", threadNumber);
    logCallback(wxString::FromUTF8(validUtf8(prefix + line)));
}

void ServiceRequestHandler::writeError(const std::string& code, std::string& body) {
    const std::string text = sharedBundle().getMessage(code);
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object;
    inner->set("errorCode", validUtf8(code));
    inner->set("errorMessage", text);
    Poco::JSON::Object outer;
    outer.set("error", inner);
    body = toJson(outer);
    log("Hata oluştu. " + code + " - " + text);
}

}  // namespace DigitalSignature::Gui

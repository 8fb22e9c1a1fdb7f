#include "service/ServiceRequestHandlerFactory.h"

#include "service/Routes.h"
#include "service/ServiceRequestHandler.h"
#include "signing/Signer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <utility>

namespace DigitalSignature::Gui {

ServiceRequestHandlerFactory::ServiceRequestHandlerFactory(std::shared_ptr<Signer> signer,
                                                           LogCallback logCallback,
                                                           const std::vector<Route>& routes,
                                                           std::shared_ptr<RunningRequests> running,
                                                           std::shared_ptr<SiteConsent> consent)
    : signer(std::move(signer)),
      logCallback(std::move(logCallback)),
      routes(routes),
      running(std::move(running)),
      consent(std::move(consent)) {}

ServiceRequestHandlerFactory::~ServiceRequestHandlerFactory() = default;

namespace {

// A declared body that the handler will refuse unread. Only the POST routes read a body (and every
// one of them refuses first by the declared length); others answer without looking at it.
bool refusedUnread(const Poco::Net::HTTPServerRequest& request) {
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_POST || !request.hasContentLength()) return false;
    try {
        const auto limit = requestBodyLimit(Poco::URI(request.getURI()).getPath());
        return request.getContentLength64() > static_cast<Poco::Int64>(limit);
    } catch (const Poco::Exception&) {
        return false;  // the handler answers a URI it cannot read
    }
}

}  // namespace

Poco::Net::HTTPRequestHandler* ServiceRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    // The server invites an `Expect: 100-continue` body before the handler runs, unless the response
    // already has another status: a body that will be refused is not invited.
    if (request.getExpectContinue() && refusedUnread(request))
        request.response().setStatus(Poco::Net::HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE);
    return new ServiceRequestHandler(signer, logCallback, routes, running, consent);
}

}  // namespace DigitalSignature::Gui

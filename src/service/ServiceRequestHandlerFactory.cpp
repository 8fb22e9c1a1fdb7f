#include "service/ServiceRequestHandlerFactory.h"

#include "service/ServiceRequestHandler.h"
#include "signing/Signer.h"

#include <utility>

namespace DigitalSignature::Gui {

ServiceRequestHandlerFactory::ServiceRequestHandlerFactory(std::shared_ptr<Signer> signer,
                                                           LogCallback logCallback,
                                                           const std::vector<Route>& routes,
                                                           std::shared_ptr<RunningRequests> running)
    : signer(std::move(signer)),
      logCallback(std::move(logCallback)),
      routes(routes),
      running(std::move(running)) {}

ServiceRequestHandlerFactory::~ServiceRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* ServiceRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest&) {
    return new ServiceRequestHandler(signer, logCallback, routes, running);
}

}  // namespace DigitalSignature::Gui

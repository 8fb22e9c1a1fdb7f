#include "service/ServiceRequestHandlerFactory.h"

#include "card/Client.h"
#include "service/ServiceRequestHandler.h"

#include <utility>

namespace DigitalSignature::Gui {

ServiceRequestHandlerFactory::ServiceRequestHandlerFactory(std::shared_ptr<Client> client,
                                                           LogCallback logCallback,
                                                           const std::vector<Route>& routes,
                                                           std::shared_ptr<RunningRequests> running)
    : client(std::move(client)),
      logCallback(std::move(logCallback)),
      routes(routes),
      running(std::move(running)) {}

ServiceRequestHandlerFactory::~ServiceRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* ServiceRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest&) {
    return new ServiceRequestHandler(client, logCallback, routes, running);
}

}  // namespace DigitalSignature::Gui

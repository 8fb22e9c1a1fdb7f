#include "service/ServiceRequestHandlerFactory.h"

#include "card/Client.h"
#include "service/ServiceRequestHandler.h"

#include <utility>

namespace DigitalSignature::Gui {

ServiceRequestHandlerFactory::ServiceRequestHandlerFactory(LogCallback logCallback,
                                                           const std::vector<Route>& routes,
                                                           std::shared_ptr<RunningRequests> running,
                                                           std::shared_ptr<ChildProcesses> children)
    : logCallback(std::move(logCallback)), routes(routes), running(std::move(running)) {
    client = std::make_shared<Client>(std::move(children));
}

ServiceRequestHandlerFactory::~ServiceRequestHandlerFactory() = default;

void ServiceRequestHandlerFactory::setFinalTryConfirmation(FinalTryConfirmation confirmation) {
    client->setFinalTryConfirmation(std::move(confirmation));
}

Poco::Net::HTTPRequestHandler* ServiceRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest&) {
    return new ServiceRequestHandler(client, logCallback, routes, running);
}

}  // namespace DigitalSignature::Gui

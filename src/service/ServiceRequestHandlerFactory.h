#pragma once

#include "card/PinGuard.h"
#include "common/LogEvent.h"
#include "service/Routes.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <memory>
#include <vector>

namespace DigitalSignature::Gui {

class ChildProcesses;
class Client;
class RunningRequests;

// Gives every request its own ServiceRequestHandler; owns the service's one Client.
class ServiceRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // `routes` must outlive the factory; `running`, when given, counts the handlers alive; the Client
    // starts its helper processes as `children`.
    explicit ServiceRequestHandlerFactory(LogCallback logCallback,
                                          const std::vector<Route>& routes = routeTable(),
                                          std::shared_ptr<RunningRequests> running = nullptr,
                                          std::shared_ptr<ChildProcesses> children = nullptr);
    ~ServiceRequestHandlerFactory() override;

    // Handed to the Client: how the card holder is asked on the card's last PIN try.
    void setFinalTryConfirmation(FinalTryConfirmation confirmation);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    std::shared_ptr<Client> client;
    LogCallback logCallback;

    const std::vector<Route>& routes;
    std::shared_ptr<RunningRequests> running;
};

}  // namespace DigitalSignature::Gui

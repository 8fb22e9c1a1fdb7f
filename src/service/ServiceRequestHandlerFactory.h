#pragma once

#include "common/LogEvent.h"
#include "service/Routes.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <memory>
#include <vector>

namespace DigitalSignature::Gui {

class Signer;
class RunningRequests;
class SiteConsent;

// Gives every request its own ServiceRequestHandler, all sharing the service's one Client and Signer.
class ServiceRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // `routes` must outlive the factory; `running`, when given, counts the handlers alive.
    ServiceRequestHandlerFactory(std::shared_ptr<Signer> signer, LogCallback logCallback,
                                 const std::vector<Route>& routes = routeTable(),
                                 std::shared_ptr<RunningRequests> running = nullptr,
                                 std::shared_ptr<SiteConsent> consent = nullptr);
    ~ServiceRequestHandlerFactory() override;

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    std::shared_ptr<Signer> signer;
    LogCallback logCallback;

    const std::vector<Route>& routes;
    std::shared_ptr<RunningRequests> running;
    std::shared_ptr<SiteConsent> consent;
};

}  // namespace DigitalSignature::Gui

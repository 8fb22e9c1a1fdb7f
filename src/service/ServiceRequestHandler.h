#pragma once

#include "common/LogEvent.h"
#include "service/Routes.h"
#include "service/ServiceLifetime.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>

#include <memory>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

class Signer;
class SiteConsent;

// What the catch chain chose for the exception being handled.
struct FailureAnswer {
    Poco::Net::HTTPResponse::HTTPStatus status;
    std::string reason;
    std::string code;
};

// Call only inside a catch block. Tries the clauses in their fixed order on the exception being
// handled: RestException, InvalidAccessException, JSONException, SystemException, Poco::Exception,
// std::exception, anything else. A code of the registry (ErrorCodes.h) answers with its status there;
// any other code with the status of its kind.
FailureAnswer classifyCurrentException();

// Handles exactly one HTTP request, on the worker thread that created it.
class ServiceRequestHandler : public Poco::Net::HTTPRequestHandler {
public:
    // `routes` must outlive the handler; `running`, when given, counts this handler while it lives.
    ServiceRequestHandler(std::shared_ptr<Signer> signer, LogCallback logCallback,
                          const std::vector<Route>& routes = routeTable(),
                          std::shared_ptr<RunningRequests> running = nullptr,
                          std::shared_ptr<SiteConsent> consent = nullptr);
    ~ServiceRequestHandler() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

    // Adds the "%04d - " thread prefix to a UTF-8 line.
    void log(const std::string& line);
    // Replaces `body` with the JSON error for `code` and logs the failure.
    void writeError(const std::string& code, std::string& body);

private:
    void runRoute(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  const std::string& path, const std::string& hsmType, std::string& body);

    std::shared_ptr<Signer> signer;
    LogCallback logCallback;
    int threadNumber;

    const std::vector<Route>& routes;
    RunningRequests::Scope runningScope;
    std::shared_ptr<SiteConsent> consent;
};

}  // namespace DigitalSignature::Gui

#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <functional>
#include <string>
#include <vector>

namespace DigitalSignature::Gui {

class Client;
class Signer;

// What a route procedure may use of its request.
struct RouteContext {
    Poco::Net::HTTPServerRequest& request;
    Poco::Net::HTTPServerResponse& response;
    Client& client;
    Signer& signer;
    const std::string& hsmType;
    // Logs one UTF-8 line with the handler's thread prefix.
    std::function<void(const std::string&)> log;
    // The response body; a route sets the content type and fills it.
    std::string& body;
};

using RouteProcedure = void (*)(RouteContext&);

struct Route {
    const char* method;
    const char* path;
    RouteProcedure run;
};

// Tried in order; the first row whose method and path both match exactly wins.
const std::vector<Route>& routeTable();

void listCertificatesRoute(RouteContext& context);
void signSignedInfoRoute(RouteContext& context);
void signDocumentRoute(RouteContext& context);
void validateDocumentRoute(RouteContext& context);
void counterSignDocumentRoute(RouteContext& context);
void showCertificateRoute(RouteContext& context);

}  // namespace DigitalSignature::Gui

#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstddef>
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
    // The holder's consent for the page that sent the request, called by each route that needs it
    // before any card or desktop work (after it has refused what it can without the holder). Throws
    // when the page may not go on.
    std::function<void()> requireConsent;
};

using RouteProcedure = void (*)(RouteContext&);

struct Route {
    const char* method;
    const char* path;
    RouteProcedure run;
};

// Tried in order; the first row whose method and path both match exactly wins.
const std::vector<Route>& routeTable();

// Whether a page needs the card holder's consent for `path`: every route that reaches the card or the
// desktop does; only those that reach neither, nor anything of the holder's, are listed as free.
bool routeNeedsConsent(const std::string& path);

// A certificate is a few KiB, as Base64 or PEM text; this leaves room for long chains. Each shown text
// stays as a file until the next start, and the temporary folder is often memory.
constexpr std::size_t certificateTextLimit = 64 * 1024;
// The most a request to `path` may send: a shown certificate's body (a JSON escape takes up to six
// bytes for one) or a document's.
std::size_t requestBodyLimit(const std::string& path);

void listCertificatesRoute(RouteContext& context);
void signSignedInfoRoute(RouteContext& context);
void signDocumentRoute(RouteContext& context);
void validateDocumentRoute(RouteContext& context);
void counterSignDocumentRoute(RouteContext& context);
void showCertificateRoute(RouteContext& context);

}  // namespace DigitalSignature::Gui

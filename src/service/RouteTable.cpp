#include "service/Routes.h"

#include "common/SizeLimit.h"
#include "service/AgentVersion.h"

#include <algorithm>

namespace DigitalSignature::Gui {

const std::vector<Route>& routeTable() {
    static const std::vector<Route> routes{
        {"GET", "/certificate", listCertificatesRoute},
        {"POST", "/signature/signedinfo", signSignedInfoRoute},
        {"POST", "/signature", signDocumentRoute},
        {"POST", "/signature/validate", validateDocumentRoute},
        {"POST", "/signaturecounter", counterSignDocumentRoute},
        {"POST", "/certificate/show", showCertificateRoute},
        {"GET", "/version", versionRoute},
    };
    return routes;
}

bool routeNeedsConsent(const std::string& path) {
    // Validation reads only the document the page sent: no card, nothing of the holder's. The version
    // is what a page needs to tell the holder why it cannot go on, before anyone is asked.
    return path != "/signature/validate" && path != "/version";
}

std::size_t requestBodyLimit(const std::string& path) {
    if (path == "/certificate/show") return std::min(6 * certificateTextLimit + 4096, maximumDocumentSize());
    return maximumDocumentSize();
}

}  // namespace DigitalSignature::Gui

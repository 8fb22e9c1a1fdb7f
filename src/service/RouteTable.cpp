#include "service/Routes.h"

#include "common/SizeLimit.h"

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
    };
    return routes;
}

std::size_t requestBodyLimit(const std::string& path) {
    if (path == "/certificate/show") return std::min(6 * certificateTextLimit + 4096, maximumDocumentSize());
    return maximumDocumentSize();
}

}  // namespace DigitalSignature::Gui

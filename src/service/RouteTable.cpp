#include "service/Routes.h"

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

}  // namespace DigitalSignature::Gui

#include "service/Routes.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

// In progress: the signing endpoints.
void signSignedInfoRoute(RouteContext&) { throw std::runtime_error("NOT_IMPLEMENTED_YET"); }
void signDocumentRoute(RouteContext&) { throw std::runtime_error("NOT_IMPLEMENTED_YET"); }
void validateDocumentRoute(RouteContext&) { throw std::runtime_error("NOT_IMPLEMENTED_YET"); }
void counterSignDocumentRoute(RouteContext&) { throw std::runtime_error("NOT_IMPLEMENTED_YET"); }
void showCertificateRoute(RouteContext&) { throw std::runtime_error("NOT_IMPLEMENTED_YET"); }

}  // namespace DigitalSignature::Gui

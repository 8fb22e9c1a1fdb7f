#include "service/Routes.h"

#include <stdexcept>

namespace DigitalSignature::Gui {

// In progress: the certificate listing.
void listCertificatesRoute(RouteContext&) { throw std::runtime_error("NOT_IMPLEMENTED_YET"); }

}  // namespace DigitalSignature::Gui

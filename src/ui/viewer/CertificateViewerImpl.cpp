/*
 * Hands the path to the platform's openAsCertificate and lets its exceptions reach the caller.
 */
#include "ui/viewer/CertificateViewerImpl.h"

#include "platform/OpenFile.h"

namespace DigitalSignature::Gui {

CertificateViewerImpl::~CertificateViewerImpl() = default;

void CertificateViewerImpl::showImpl(const std::string& path) {
    openAsCertificate(path);
}

}  // namespace DigitalSignature::Gui

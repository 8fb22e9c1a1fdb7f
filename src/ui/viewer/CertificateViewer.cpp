/*
 * Writes the certificate text to a kept temporary file and passes its path to the inherited
 * showImpl, which opens it.
 */
#include "ui/viewer/CertificateViewer.h"

#include "platform/TempFolder.h"

namespace DigitalSignature::Gui {

CertificateViewer::~CertificateViewer() = default;

void CertificateViewer::show(const std::string& certificate) {
    showImpl(writeTemporaryFile(certificate));
}

std::string CertificateViewer::writeTemporaryFile(const std::string& certificate) {
    return writeKeptTemporaryFile(certificate, "cer");
}

}  // namespace DigitalSignature::Gui

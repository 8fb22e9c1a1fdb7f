#pragma once

#include <string>

namespace DigitalSignature::Gui {

// The platform's step of showing a certificate: hand a file to the desktop's viewer for its type.
class CertificateViewerImpl {
public:
    virtual ~CertificateViewerImpl();

    // Returns once the desktop has accepted the file; Poco::SystemException("VIEWER_NOT_STARTED")
    // when it refuses.
    void showImpl(const std::string& path);
};

}  // namespace DigitalSignature::Gui

#pragma once

#include "ui/viewer/CertificateViewerImpl.h"

#include <string>

namespace DigitalSignature::Gui {

// Shows a certificate text to the user through the desktop's program for certificates.
class CertificateViewer : public CertificateViewerImpl {
public:
    ~CertificateViewer() override;

    // Does not wait for the user to close the viewer.
    void show(const std::string& certificate);

    // Writes the text unchanged into a new ".cer" file of the temporary directory and returns its
    // path. The file is kept: the viewer may still read it after the request was answered.
    static std::string writeTemporaryFile(const std::string& certificate);
};

}  // namespace DigitalSignature::Gui

#pragma once

#include <string>

namespace DigitalSignature::Gui {

// Opens the file with the desktop's program for certificates and returns once the desktop has started
// it. The program is chosen by the certificate type alone, never by what the file holds: a page may
// send any bytes as its "certificate", and they must never reach a browser or an interpreter. No
// program for the type, or one that cannot be started, raises Poco::SystemException("VIEWER_NOT_STARTED").
void openAsCertificate(const std::string& path);

}  // namespace DigitalSignature::Gui

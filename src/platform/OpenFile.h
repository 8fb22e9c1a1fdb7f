#pragma once

#include <string>

namespace DigitalSignature::Gui {

// Opens the file with the program the desktop associates with its type and returns once the desktop
// has accepted it. A refusal raises Poco::SystemException("VIEWER_NOT_STARTED").
void openWithAssociatedProgram(const std::string& path);

}  // namespace DigitalSignature::Gui

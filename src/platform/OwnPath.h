#pragma once

#include <string>

namespace DigitalSignature::Gui {

// The folder that holds the running executable file, without a trailing separator.
std::string ownExecutableFolder();

}  // namespace DigitalSignature::Gui

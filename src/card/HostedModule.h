#pragma once

#include "card/CardOperations.h"

#include <memory>

namespace DigitalSignature::Gui {

// A vendor PKCS#11 module to be loaded into this process and called directly: the card host's side of
// the card operations. Not thread-safe.
std::unique_ptr<CardOperations> makeHostedModule();

}  // namespace DigitalSignature::Gui

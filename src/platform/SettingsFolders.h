#pragma once

#include "common/Settings.h"

namespace DigitalSignature::Gui {

// This system's places for the agent's settings: the card holder's own file and the machine-wide one
// that an administrator writes.
SettingsFiles settingsFiles();

}  // namespace DigitalSignature::Gui

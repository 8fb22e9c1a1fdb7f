#include "platform/StopSignals.h"

namespace DigitalSignature::Gui {

// Windows ends a desktop program with WM_CLOSE or WM_ENDSESSION, which the toolkit turns into its own
// close and end-of-session events: there are no signals to hand over.
class StopSignals::Watch {};

StopSignals::StopSignals(std::function<void()>) {}

StopSignals::~StopSignals() = default;

}  // namespace DigitalSignature::Gui

#include "platform/OpenFile.h"

#include "platform/Process.h"

#include <Poco/Exception.h>

namespace DigitalSignature::Gui {

void openWithAssociatedProgram(const std::string& path) {
    int status = -1;
    try {
        status = runProgramUncaptured("xdg-open", {path});
    } catch (const Poco::SystemException&) {
        // No xdg-open on the search path, or it could not be started.
    }
    if (status != 0) throw Poco::SystemException("VIEWER_NOT_STARTED");
}

}  // namespace DigitalSignature::Gui

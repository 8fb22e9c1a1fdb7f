/*
 * Builds the error text from the decimal number: 126 gives WIN32_ERROR_126.
 */
#include "platform/Module.h"

namespace DigitalSignature::Gui {

std::string win32ErrorCode(unsigned long number) {
    return "WIN32_ERROR_" + std::to_string(number);
}

}  // namespace DigitalSignature::Gui

#pragma once

#include <string>
#include <vector>

namespace DigitalSignature::Gui {

// One error code: the HTTP status of its error answer and its Turkish text (empty for a code that is
// answered without one).
struct ErrorCode {
    const char* code;
    int status;
    const char* text;
};

// Every code the agent raises of its own, and the library messages it gives a text, each once. The
// message bundle, the status of an error answer and the API document's table of codes are all made
// from it, so a new code is one row here.
const std::vector<ErrorCode>& errorCodes();

// The row of `code` (exact, case-sensitive), or nullptr for a code of no row, such as a library's
// message; such a code is answered with the status its kind of exception gives.
const ErrorCode* findErrorCode(const std::string& code);

}  // namespace DigitalSignature::Gui

#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <functional>

namespace DigitalSignature::Gui {

// Takes one activity-log line; callable from any thread.
using LogCallback = std::function<void(const wxString&)>;

}  // namespace DigitalSignature::Gui

// Carries one activity-log line from any thread to the main window: the event string is the line,
// the timestamp the posting time in whole seconds since the epoch.
wxDECLARE_EVENT(LOG_MESSAGE_EVENT, wxCommandEvent);

#pragma once

#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/string.h>
#include <wx/taskbar.h>
#ifndef _WIN32
#include <wx/notifmsg.h>
#endif

namespace DigitalSignature::Gui {

// The places where this desktop differs from the toolkit's Windows side. On Windows the icons come
// from the executable's icon resource 101, the logo from its PNG resource, and the balloon is the
// tray icon's own. Elsewhere both pictures are PNG data compiled into the program, and the balloon
// is a desktop notification (the tray icon has no balloons there).

// The application icon in all its sizes; the window and the tray icon both use it.
wxIconBundle applicationIcons();

// The maker's logo, 413 x 162 with an alpha channel, decoded from its embedded PNG data.
wxImage applicationLogo();

class Balloon {
public:
    // Shows a passing notification for the system's default duration; a repeated one replaces the
    // one before. A desktop without a notification service shows nothing, as a tray without
    // balloons would: that is not an error.
    void show(wxTaskBarIcon& tray, const wxString& title, const wxString& text);

#ifndef _WIN32
private:
    // Kept alive with its owner: the notification service may still report on it after showing.
    wxNotificationMessage notification;
#endif
};

}  // namespace DigitalSignature::Gui

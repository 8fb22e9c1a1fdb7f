#pragma once

#include <wx/iconbndl.h>
#include <wx/notifmsg.h>
#include <wx/string.h>

namespace DigitalSignature::Gui {

// The two places where this desktop differs from the toolkit's Windows side: the icons come from
// PNG data compiled into the program (not an icon resource), and the tray balloon is a desktop
// notification (the tray icon has no balloons here).

// The application icon in all its sizes; the window and the tray icon both use it.
wxIconBundle applicationIcons();

class Balloon {
public:
    // Shows a passing notification for the system's default duration; a repeated one replaces the
    // one before. A desktop without a notification service shows nothing, as a tray without
    // balloons would: that is not an error.
    void show(const wxString& title, const wxString& text);

private:
    // Kept alive with its owner: the notification service may still report on it after showing.
    wxNotificationMessage notification;
};

}  // namespace DigitalSignature::Gui

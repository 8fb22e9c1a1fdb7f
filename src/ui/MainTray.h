#pragma once

#include "ui/Desktop.h"

#include <wx/iconbndl.h>
#include <wx/menu.h>
#include <wx/taskbar.h>

namespace DigitalSignature::Gui {

// The agent's icon in the notification area, with its two-item menu; the application object binds
// the menu commands on this object.
class MainTray : public wxTaskBarIcon {
public:
    static constexpr int showWindowId = 10001;
    static constexpr int quitId = 10002;

    MainTray();
    ~MainTray() override;

    // Called by the toolkit on every right click; the toolkit deletes the menu after showing it.
    wxMenu* CreatePopupMenu() override;

    // Tells the user that the agent keeps running while its window is hidden.
    void ShowBalloon(const wxString& title, const wxString& text);

private:
    wxIconBundle icons;
    Balloon balloon;
};

}  // namespace DigitalSignature::Gui

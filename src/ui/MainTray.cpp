#include "ui/MainTray.h"

#include <wx/bmpbndl.h>

namespace DigitalSignature::Gui {

MainTray::MainTray() : icons(applicationIcons()) {
    // An empty tooltip: hovering over the icon shows no text.
    SetIcon(wxBitmapBundle::FromIconBundle(icons), wxString());
}

MainTray::~MainTray() = default;

wxMenu* MainTray::CreatePopupMenu() {
    auto* menu = new wxMenu();
    menu->Append(showWindowId, wxString::FromUTF8("&Varno İmza"));
    menu->Append(quitId, wxString::FromUTF8("&Çıkış"));
    return menu;
}

void MainTray::ShowBalloon(const wxString& title, const wxString& text) {
    balloon.show(*this, title, text);
}

}  // namespace DigitalSignature::Gui

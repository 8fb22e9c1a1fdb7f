#include "ui/Desktop.h"

#include "ui/Artwork.h"

#include <wx/icon.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>

namespace DigitalSignature::Gui {

wxIconBundle applicationIcons() {
    wxIconBundle icons;
    for (std::size_t i = 0; i < iconImageCount; ++i) {
        wxMemoryInputStream stream(iconImages[i].data, iconImages[i].size);
        const wxImage image(stream, wxBITMAP_TYPE_PNG);
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(image));
        icons.AddIcon(icon);
    }
    return icons;
}

void Balloon::show(const wxString& title, const wxString& text) {
    // Without a notification service the toolkit would put up an error box of its own.
    wxLogNull quiet;
    notification.SetTitle(title);
    notification.SetMessage(text);
    notification.Show(wxNotificationMessage::Timeout_Auto);
}

}  // namespace DigitalSignature::Gui

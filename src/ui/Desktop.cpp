/*
 * Decodes pictures compiled into the program as PNG data, giving the icon bundle and the logo, and
 * shows balloons through a desktop notification object that is reused from call to call.
 */
#include "ui/Desktop.h"

#include "ui/Artwork.h"

#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/log.h>
#include <wx/mstream.h>

namespace DigitalSignature::Gui {

namespace {

wxImage decodePng(const EmbeddedImage& png) {
    // The stream reads the embedded bytes in place, so they must outlive the decoding, as
    // compiled-in data does.
    wxMemoryInputStream stream(png.data, png.size);
    return wxImage(stream, wxBITMAP_TYPE_PNG);
}

}  // namespace

wxIconBundle applicationIcons() {
    wxIconBundle icons;
    for (std::size_t i = 0; i < iconImageCount; ++i) {
        wxIcon icon;
        icon.CopyFromBitmap(wxBitmap(decodePng(iconImages[i])));
        icons.AddIcon(icon);
    }
    return icons;
}

wxImage applicationLogo() {
    return decodePng(logoImage);
}

void Balloon::show(wxTaskBarIcon&, const wxString& title, const wxString& text) {
    // Without a notification service the toolkit would put up an error box of its own.
    wxLogNull quiet;
    notification.SetTitle(title);
    notification.SetMessage(text);
    notification.Show(wxNotificationMessage::Timeout_Auto);
}

}  // namespace DigitalSignature::Gui

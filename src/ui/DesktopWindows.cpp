#include "ui/Desktop.h"

#include <wx/mstream.h>
#include <wx/utils.h>

#include <windows.h>

namespace DigitalSignature::Gui {

namespace {

// Names of the executable's resources (src/app/varno-imza.rc).
const wchar_t iconResource[] = L"#101";
const wchar_t logoResource[] = L"LOGO";

}  // namespace

wxIconBundle applicationIcons() {
    // Every size that the icon group holds; the system picks the one it needs.
    return wxIconBundle(iconResource, nullptr);
}

wxImage applicationLogo() {
    const void* data = nullptr;
    size_t size = 0;
    if (!wxLoadUserResource(&data, &size, logoResource, RT_RCDATA)) return wxImage();
    wxMemoryInputStream stream(data, size);
    return wxImage(stream, wxBITMAP_TYPE_PNG);
}

void Balloon::show(wxTaskBarIcon& tray, const wxString& title, const wxString& text) {
    // The toolkit's defaults: the system's duration, no icon flags, no custom icon.
    tray.ShowBalloon(title, text);
}

}  // namespace DigitalSignature::Gui

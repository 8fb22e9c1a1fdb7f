#pragma once

#include <string>

class wxSizer;
class wxStaticText;
class wxWindow;

namespace DigitalSignature::Gui {

// The page's origin in every window that asks the card holder, laid out in one place: the scheme and
// the start of the host, then the site's registrable domain in bold on a line of its own, the port
// when it is not the default one, and a warning for a page over plain http.
class OriginLines {
public:
    // Adds the lines to `sizer` of `parent`.
    OriginLines(wxWindow* parent, wxSizer* sizer, int border);
    void show(const std::string& origin);

    // Our own texts wrap at this width; page texts are bounded to fit within it.
    static constexpr int wrapWidth = 460;

private:
    wxStaticText* host;
    wxStaticText* domain;
    wxStaticText* port;
    wxStaticText* warning;
};

}  // namespace DigitalSignature::Gui

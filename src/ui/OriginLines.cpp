/*
 * Shows a page's origin in four labels that are created once and refilled on each call.
 * describeOrigin splits and bounds the text, and show then picks the labels that its kind needs.
 * The labels are children of the caller's window, and the caller lays that window out again after
 * show, since hiding, showing and refilling them changes the sizes.
 */
#include "ui/OriginLines.h"

#include "ui/OriginText.h"

#include <wx/sizer.h>
#include <wx/stattext.h>

namespace DigitalSignature::Gui {

namespace {

wxString utf8(const std::string& text) {
    return wxString::FromUTF8(text.c_str());
}

// Labels that show page text: no markup, no mnemonics, never an ampersand eaten.
wxStaticText* dataLabel(wxWindow* parent, const char* name) {
    return new wxStaticText(parent, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, name);
}

void setData(wxStaticText* label, const std::string& text) {
    // SetLabelText: an "&" of the page is shown, not taken for a mnemonic.
    label->SetLabelText(utf8(text));
}

}  // namespace

OriginLines::OriginLines(wxWindow* parent, wxSizer* sizer, int border) {
    host = dataLabel(parent, "originHost");
    domain = dataLabel(parent, "originDomain");
    // Only this label gets the larger font, so the part that names the site stands out from the
    // rest of the host.
    wxFont large = domain->GetFont();
    large.MakeBold();
    large.MakeLarger();
    domain->SetFont(large);
    port = dataLabel(parent, "originPort");
    warning = dataLabel(parent, "originWarning");
    wxFont bold = warning->GetFont();
    bold.MakeBold();
    warning->SetFont(bold);
    warning->SetForegroundColour(wxColour(0xB0, 0x00, 0x00));
    for (wxStaticText* line : {host, domain, port, warning})
        sizer->Add(line, 0, wxLEFT | wxRIGHT | wxTOP, border);
}

void OriginLines::show(const std::string& origin) {
    const OriginText text = describeOrigin(origin);
    // A dialog may be shown another origin later, so the optional lines start hidden and none is
    // left over from the call before. The domain label stays visible because every kind fills it.
    host->Hide();
    port->Hide();
    warning->Hide();
    switch (text.kind) {
        case OriginText::Kind::none:
            setData(domain, "(sayfa adresini bildirmedi)");
            break;
        case OriginText::Kind::hidden:
            setData(domain, "(adı gizli bir sayfa)");
            break;
        case OriginText::Kind::unreadable:
            setData(host, "Adres okunamadı; sayfanın gönderdiği metin:");
            host->Show();
            setData(domain, text.whole);
            break;
        case OriginText::Kind::address:
            setData(host, text.scheme + text.hostStart);
            host->Show();
            setData(domain, text.registrableDomain);
            if (!text.port.empty()) {
                // The port comes with its colon: ":8443" is shown as "8443".
                setData(port, "Bağlantı noktası: " + text.port.substr(1));
                port->Show();
            }
            break;
    }
    if (text.plainHttp) {
        setData(
            warning,
            "Bu sayfa şifresiz bağlantıyla (http) açılmış: adresi ve içeriği yolda değiştirilmiş olabilir.");
        // Wrap puts line breaks into the label's text, so it must follow setData, which sets the
        // unbroken text anew each time.
        warning->Wrap(wrapWidth);
        warning->Show();
    }
}

}  // namespace DigitalSignature::Gui

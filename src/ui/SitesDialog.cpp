/*
 * Lists each site's origin and decision and lets the user take back those the administrator did
 * not set. The row index links everything: refresh() fills the list and two vectors in step, and
 * the handlers use the selected row to look up the origin and whether it may be removed. Closing
 * only hides the window, so the object keeps its rows until refresh() runs again.
 */
#include "ui/SitesDialog.h"

#include "common/DisplayText.h"
#include "common/SiteConsent.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace DigitalSignature::Gui {

namespace {

// FromUTF8 gives an empty string for invalid UTF-8, and c_str() ends the text at the first NUL.
wxString utf8(const std::string& text) {
    return wxString::FromUTF8(text.c_str());
}

constexpr int removeId = wxID_HIGHEST + 31;

}  // namespace

SitesDialog::SitesDialog(wxWindow* parent, std::shared_ptr<SiteConsent> consent)
    : wxDialog(parent, wxID_ANY, utf8("Varno İmza - Siteler"), wxDefaultPosition, wxSize(600, 360),
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "sitesDialog"),
      consent(std::move(consent)) {
    // Here the name consent means the moved-from parameter; refresh() reads the member.
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* intro = new wxStaticText(
        this, wxID_ANY,
        utf8("Akıllı kartınızı kullanmak isteyen siteler ve kararlarınız. Kaldırdığınız bir kararın yerine "
             "site bir sonraki isteğinde yeniden sorulur. Yöneticinin izin verdiği siteler burada "
             "değiştirilemez."));
    intro->Wrap(560);
    sizer->Add(intro, 0, wxALL, 10);
    list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL,
                          wxDefaultValidator, "sites");
    list->InsertColumn(0, utf8("Site"), wxLIST_FORMAT_LEFT, 380);
    list->InsertColumn(1, utf8("Karar"), wxLIST_FORMAT_LEFT, 170);
    sizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    remove = new wxButton(this, removeId, utf8("Kararı kaldır"), wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "remove");
    buttons->Add(remove, 0, wxALL, 5);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_CLOSE, utf8("Kapat")), 0, wxALL, 5);
    sizer->Add(buttons, 0, wxEXPAND | wxALL, 5);
    SetSizer(sizer);
    // Escape acts as the "Kapat" button and so hides the dialog too.
    SetEscapeId(wxID_CLOSE);
    Bind(wxEVT_BUTTON, &SitesDialog::OnRemove, this, removeId);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); }, wxID_CLOSE);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Hide(); });
    list->Bind(wxEVT_LIST_ITEM_SELECTED, &SitesDialog::OnSelection, this);
    list->Bind(wxEVT_LIST_ITEM_DESELECTED, &SitesDialog::OnSelection, this);
    refresh();
}

void SitesDialog::refresh() {
    const std::vector<SiteRow> rows = consent->sites();
    list->DeleteAllItems();
    origins.clear();
    removable.clear();
    for (const SiteRow& row : rows) {
        const long at = list->InsertItem(list->GetItemCount(), utf8(displayText(row.origin, 120)));
        list->SetItem(at, 1, utf8(describeDecision(row.decision)));
        // The full origin is kept because the cell holds displayText's result, limited by 120,
        // which may not match the stored key.
        origins.push_back(row.origin);
        removable.push_back(row.decision != SiteDecision::allowedByAdministrator);
    }
    // The rebuilt list has no selection, so there is nothing to remove yet.
    remove->Disable();
}

void SitesDialog::OnSelection(wxListEvent&) {
    // Reads the list's state, not the event, so one handler serves both selecting and deselecting;
    // -1 means no row.
    const long selected = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    remove->Enable(selected >= 0 && static_cast<std::size_t>(selected) < removable.size() &&
                   removable[static_cast<std::size_t>(selected)]);
}

void SitesDialog::OnRemove(wxCommandEvent&) {
    const long selected = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (selected < 0 || static_cast<std::size_t>(selected) >= origins.size() ||
        !removable[static_cast<std::size_t>(selected)])
        return;
    try {
        consent->forget(origins[static_cast<std::size_t>(selected)]);
    } catch (...) {
        wxMessageBox(utf8("Karar ayarlar dosyasından silinemedi."), utf8("Varno İmza"), wxOK | wxICON_ERROR,
                     this);
    }
    // Runs after a failure too, so the rows show what consent now reports.
    refresh();
}

}  // namespace DigitalSignature::Gui

#pragma once

#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

class wxButton;
class wxListCtrl;
class wxListEvent;

namespace DigitalSignature::Gui {

class SiteConsent;

// The "Siteler" view: every site with its decision (this session, always, the administrator's,
// refused); the holder removes a decision of theirs, and the site is asked again at its next request.
class SitesDialog : public wxDialog {
public:
    SitesDialog(wxWindow* parent, std::shared_ptr<SiteConsent> consent);

    // Reads the decisions again (they change as sites are asked). GUI thread.
    void refresh();

private:
    void OnSelection(wxListEvent& event);
    void OnRemove(wxCommandEvent& event);

    std::shared_ptr<SiteConsent> consent;
    wxListCtrl* list;
    wxButton* remove;
    // The origins of the rows, in their order, and whether the holder may remove each.
    std::vector<std::string> origins;
    std::vector<bool> removable;
};

}  // namespace DigitalSignature::Gui

#pragma once

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/iconbndl.h>
#include <wx/listctrl.h>

namespace DigitalSignature::Gui {

// The agent's only window: logo, title and the activity log. It does no work of its own; the
// application object shows and hides it and routes the log events to OnLogMessage.
class MainFrame : public wxFrame {
public:
    // Identifier of the "Kapat" button, whose command the application object handles.
    static constexpr int closeButtonId = 1;

    MainFrame(const wxString& title, const wxPoint& position, const wxSize& size);
    ~MainFrame() override;

    // The log keeps this many newest rows; older ones are dropped as new ones come.
    static constexpr int defaultMaximumRows = 10000;

    // Appends one row: the event's timestamp (seconds since the epoch) as local "%H:%M:%S" and its
    // string. The time is when the line was posted, not when it is shown. When the log is full, the
    // oldest row goes first.
    void OnLogMessage(wxCommandEvent& event);

    // For tests, so that the cap can be shown with a few rows.
    void setMaximumRows(int rows) { maximumRows = rows; }

private:
    wxIconBundle icons;
    wxListCtrl* logList;
    int rowCount;
    int maximumRows = defaultMaximumRows;
};

}  // namespace DigitalSignature::Gui

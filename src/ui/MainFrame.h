#pragma once

#include "ui/LogRows.h"

#include <wx/event.h>
#include <wx/frame.h>
#include <wx/iconbndl.h>
#include <wx/listctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace DigitalSignature::Gui {

// The agent's only window: logo, title and the activity log. It does no work of its own; the
// application object shows and hides it and routes the log events to OnLogMessage.
class MainFrame : public wxFrame {
public:
    // Identifier of the "Kapat" button, whose command the application object handles.
    static constexpr int closeButtonId = 1;
    // Identifier of the "Siteler" button (the sites that may use the card), handled there too.
    static constexpr int sitesButtonId = 2;

    MainFrame(const wxString& title, const wxPoint& position, const wxSize& size);
    ~MainFrame() override;

    // The log keeps this many newest rows; older ones are dropped as new ones come.
    static constexpr int defaultMaximumRows = 10000;

    // Log events queued on the window, from any thread, do not wait in the toolkit's event queue one by
    // one: their rows join the window's row queue, and the GUI thread, woken once per batch, adds every
    // waiting row in one go (showQueuedRows), at most once per batchInterval. Other events are queued
    // as usual.
    void QueueEvent(wxEvent* event) override;

    // A log event handled at once rather than queued: its row comes after those still waiting. A row
    // shows the event's timestamp (seconds since the epoch) as local "%H:%M:%S" and its string; the time
    // is when the line was posted, not when it is shown. When the log is full, the oldest rows go first.
    void OnLogMessage(wxCommandEvent& event);

    // For tests, so that the cap can be shown with a few rows.
    void setMaximumRows(int rows) {
        maximumRows = rows;
        queuedRows.keepAtMost(static_cast<std::size_t>(std::max(rows, 1)));
    }

    // While rows keep coming, the list is redrawn at most this often; a row after a quiet spell shows
    // at once.
    static constexpr std::chrono::milliseconds batchInterval{50};

private:
    // Called once per batch: shows it now, or when batchInterval has passed since the last one.
    void OnRowsWaiting();
    // Adds the waiting rows to the list, inside one freeze of the list.
    void showQueuedRows();
    const wxString& timeOf(long timestamp);

    wxIconBundle icons;
    wxListCtrl* logList;
    int rowCount;
    int maximumRows = defaultMaximumRows;
    LogRowQueue queuedRows{defaultMaximumRows};
    wxTimer batchTimer;
    std::chrono::steady_clock::time_point lastBatch;
    // Rows of a batch mostly share their second: its text is formatted once.
    std::optional<long> formattedTimestamp;
    wxString formattedTime;
};

}  // namespace DigitalSignature::Gui

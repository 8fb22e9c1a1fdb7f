#include "ui/MainFrame.h"

#include "common/LogEvent.h"
#include "ui/Desktop.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/datetime.h>
#include <wx/image.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/wupdlock.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace DigitalSignature::Gui {

namespace {

void addColumn(wxListCtrl* list, long column, const char* header, int width) {
    wxListItem item;
    item.SetText(wxString::FromUTF8(header));
    item.SetWidth(width);
    list->InsertColumn(column, item);
}

// The narrowest the time column gets, and the room the list leaves around a cell's text.
constexpr int minimumTimeWidth = 60;
constexpr int cellMargin = 16;

// Wide enough for every "HH:MM:SS" in the list's own font: a fixed width fits one toolkit's font only.
int timeColumnWidth(const wxWindow* list) {
    int widest = 0;
    for (char digit = '0'; digit <= '9'; ++digit) {
        const wxString time = wxString::Format("%c%c:%c%c:%c%c", digit, digit, digit, digit, digit, digit);
        widest = std::max(widest, list->GetTextExtent(time).GetWidth());
    }
    return std::max(minimumTimeWidth, widest + cellMargin);
}

}  // namespace

MainFrame::MainFrame(const wxString& title, const wxPoint& position, const wxSize& size)
    : wxFrame(nullptr, wxID_ANY, title, position, size,
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, "frame"),
      icons(applicationIcons()),
      logList(nullptr),
      rowCount(0),
      batchTimer(this) {
    auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "mypanel");
    auto* column = new wxBoxSizer(wxVERTICAL);

    column->Add(new wxStaticBitmap(panel, wxID_ANY, wxBitmap(applicationLogo()), wxDefaultPosition,
                                   wxDefaultSize, 0, "staticBitmap"),
                0, wxALL | wxALIGN_CENTER, 5);
    column->Add(
        new wxStaticLine(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, "staticLine"), 0,
        wxALL | wxEXPAND, 0);
    column->Add(new wxStaticText(panel, wxID_ANY, wxString::FromUTF8("Varno İmza v1.0"), wxDefaultPosition,
                                 wxDefaultSize, 0, "staticText"),
                0, wxALL | wxEXPAND, 10);
    logList = new wxListCtrl(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT,
                             wxDefaultValidator, "listCtrl");
    column->Add(logList, 1, wxALL | wxEXPAND, 5);

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    // The stretching empty text pushes the button to the right edge.
    buttonRow->Add(
        new wxStaticText(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize, 0, "staticText"), 1,
        wxALL, 5);
    buttonRow->Add(new wxButton(panel, sitesButtonId, "Siteler", wxDefaultPosition, wxSize(150, -1), 0,
                                wxDefaultValidator, "sitesButton"),
                   0, wxALL, 5);
    buttonRow->Add(new wxButton(panel, closeButtonId, "Kapat", wxDefaultPosition, wxSize(150, -1), 0,
                                wxDefaultValidator, "button"),
                   0, wxALL, 5);
    column->Add(buttonRow, 0, wxEXPAND, 5);

    addColumn(logList, 0, "Saat", timeColumnWidth(logList));
    addColumn(logList, 1, "Mesaj", 580);

    Bind(
        wxEVT_TIMER, [this](wxTimerEvent&) { showQueuedRows(); }, batchTimer.GetId());

    SetIcons(icons);
    panel->SetSizer(column, true);
    panel->Layout();
}

MainFrame::~MainFrame() = default;

void MainFrame::QueueEvent(wxEvent* event) {
    auto* line = event->GetEventType() == LOG_MESSAGE_EVENT ? dynamic_cast<wxCommandEvent*>(event) : nullptr;
    if (line == nullptr) {
        wxFrame::QueueEvent(event);
        return;
    }
    const std::unique_ptr<wxEvent> owned(event);
    // Only the row that finds the queue empty wakes the GUI thread; the later ones join its batch.
    if (queuedRows.post({line->GetString(), line->GetTimestamp()})) CallAfter(&MainFrame::OnRowsWaiting);
}

void MainFrame::OnLogMessage(wxCommandEvent& event) {
    queuedRows.post({event.GetString(), event.GetTimestamp()});
    showQueuedRows();
}

void MainFrame::OnRowsWaiting() {
    const auto since = std::chrono::steady_clock::now() - lastBatch;
    if (since >= batchInterval) {
        showQueuedRows();
    } else if (!batchTimer.IsRunning()) {
        // Until then the rows gather; no further wake-up comes while they wait.
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(batchInterval - since);
        batchTimer.StartOnce(static_cast<int>(rest.count()) + 1);
    }
}

void MainFrame::showQueuedRows() {
    lastBatch = std::chrono::steady_clock::now();
    std::size_t skipped = 0;
    std::vector<LogRow> waiting = queuedRows.takeAll(skipped);
    if (waiting.empty()) return;
    // Rows that never reach the list leave one row saying how many they were.
    const std::vector<LogRow> batch = rowsToInsert(std::move(waiting), skipped, maximumRows);
    // Unbounded, the list grew by 13 MB per 20 000 rows, and preflights add thousands a second.
    const BatchPlan plan = planBatch(rowCount, static_cast<long>(batch.size()), maximumRows);
    {
        // One redraw for the whole batch, not one per row.
        const wxWindowUpdateLocker frozen(logList);
        if (plan.dropShown > 0 && plan.dropShown == rowCount) {
            logList->DeleteAllItems();
        } else {
            for (long i = 0; i < plan.dropShown; ++i) logList->DeleteItem(0);
        }
        rowCount -= static_cast<int>(plan.dropShown);
        for (auto row = batch.begin() + plan.skipIncoming; row != batch.end(); ++row) {
            const long index = rowCount;
            logList->InsertItem(index, timeOf(row->timestamp));
            logList->SetItem(index, 1, row->text);
            ++rowCount;
        }
    }
    logList->EnsureVisible(rowCount - 1);
}

const wxString& MainFrame::timeOf(long timestamp) {
    if (formattedTimestamp != timestamp) {
        formattedTime = wxDateTime(wxLongLong(timestamp) * 1000).Format("%H:%M:%S", wxDateTime::Local);
        formattedTimestamp = timestamp;
    }
    return formattedTime;
}

}  // namespace DigitalSignature::Gui

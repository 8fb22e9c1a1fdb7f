// The main window, its activity log and the tray menu, with the real application object running
// under its own main loop. All tests run on the GUI thread, one after the other, once start-up is
// done; the last thing the program does is choose "&Çıkış", as a user would.

#include "AppHarness.h"
#include "common/LogEvent.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <wx/button.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <ctime>
#include <regex>
#include <thread>
#include <vector>

namespace DigitalSignature::Gui::Test {
namespace {

TestApp* app = nullptr;

wxString utf8(const char* text) {
    return wxString::FromUTF8(text);
}

// Local wall-clock time of `seconds`, worked out apart from the toolkit.
std::string localClock(std::time_t seconds) {
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// Posts one line the way the service does: queued on the window, from any thread.
void postLine(const wxString& line, long timestamp) {
    wxCommandEvent event(LOG_MESSAGE_EVENT, 0);
    event.SetString(line);
    event.SetTimestamp(timestamp);
    wxEvtHandler* target = app->window();
    target->AddPendingEvent(event);
}

bool rowsAtLeast(long count) {
    return logList()->GetItemCount() >= count;
}

TEST(MainWindowLayout, FrameTitleNamePlacementAndStyle) {
    MainFrame* frame = app->window();
    EXPECT_EQ(frame->GetTitle(), utf8("Varno İmza"));
    EXPECT_EQ(frame->GetName(), "frame");
    EXPECT_EQ(frame->GetParent(), nullptr);
    EXPECT_EQ(frame->GetPosition(), wxPoint(50, 50));
    EXPECT_EQ(frame->GetSize(), wxSize(690, 426));
    const long style = frame->GetWindowStyleFlag();
    for (long flag : {wxCAPTION, wxSYSTEM_MENU, wxCLOSE_BOX, wxRESIZE_BORDER}) EXPECT_EQ(style & flag, flag);
    EXPECT_EQ(style & (wxMINIMIZE_BOX | wxMAXIMIZE_BOX), 0);

    const wxIconBundle icons = frame->GetIcons();
    ASSERT_EQ(icons.GetIconCount(), 5u);
    std::vector<int> sizes;
    for (size_t i = 0; i < icons.GetIconCount(); ++i) {
        EXPECT_EQ(icons.GetIconByIndex(i).GetWidth(), icons.GetIconByIndex(i).GetHeight());
        sizes.push_back(icons.GetIconByIndex(i).GetWidth());
    }
    EXPECT_EQ(sizes, (std::vector<int>{16, 32, 48, 64, 128}));
}

TEST(MainWindowLayout, PanelHoldsTheControlsInOrder) {
    auto* panel = dynamic_cast<wxPanel*>(wxWindow::FindWindowByName("mypanel"));
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->GetParent(), app->window());
    EXPECT_EQ(panel->GetWindowStyleFlag() & wxTAB_TRAVERSAL, wxTAB_TRAVERSAL);

    wxSizer* sizer = panel->GetSizer();
    auto* column = dynamic_cast<wxBoxSizer*>(sizer);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->GetOrientation(), wxVERTICAL);

    struct Row {
        const char* name;  // empty: the button row
        int proportion;
        int flags;
        int border;
    };
    const Row expected[] = {
        {"staticBitmap", 0, wxALL | wxALIGN_CENTER, 5},
        {"staticLine", 0, wxALL | wxEXPAND, 0},
        {"staticText", 0, wxALL | wxEXPAND, 10},
        {"listCtrl", 1, wxALL | wxEXPAND, 5},
        {"", 0, wxEXPAND, 5},
    };
    ASSERT_EQ(column->GetItemCount(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        wxSizerItem* item = column->GetItem(i);
        if (*expected[i].name != '\0') {
            ASSERT_TRUE(item->IsWindow());
            EXPECT_EQ(item->GetWindow()->GetName(), expected[i].name);
        } else {
            ASSERT_TRUE(item->IsSizer());
        }
        EXPECT_EQ(item->GetProportion(), expected[i].proportion);
        EXPECT_EQ(item->GetFlag(), expected[i].flags);
        EXPECT_EQ(item->GetBorder(), expected[i].border);
    }

    auto* logo = dynamic_cast<wxStaticBitmap*>(column->GetItem(size_t{0})->GetWindow());
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->GetBitmap().GetSize(), wxSize(413, 162));
    EXPECT_TRUE(logo->GetBitmap().HasAlpha());
    auto* line = dynamic_cast<wxStaticLine*>(column->GetItem(size_t{1})->GetWindow());
    ASSERT_NE(line, nullptr);
    EXPECT_FALSE(line->IsVertical());
    auto* title = dynamic_cast<wxStaticText*>(column->GetItem(size_t{2})->GetWindow());
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->GetLabel(), utf8("Varno İmza v1.0"));

    auto* buttonRow = dynamic_cast<wxBoxSizer*>(column->GetItem(size_t{4})->GetSizer());
    ASSERT_NE(buttonRow, nullptr);
    EXPECT_EQ(buttonRow->GetOrientation(), wxHORIZONTAL);
    ASSERT_EQ(buttonRow->GetItemCount(), 3u);
    wxSizerItem* spacer = buttonRow->GetItem(size_t{0});
    auto* spacerText = dynamic_cast<wxStaticText*>(spacer->GetWindow());
    ASSERT_NE(spacerText, nullptr);
    EXPECT_EQ(spacerText->GetName(), "staticText");
    EXPECT_EQ(spacerText->GetLabel(), "");
    EXPECT_EQ(spacer->GetProportion(), 1);
    EXPECT_EQ(spacer->GetFlag(), wxALL);
    EXPECT_EQ(spacer->GetBorder(), 5);

    // The sites that may use the card, beside "Kapat".
    auto* sites = dynamic_cast<wxButton*>(buttonRow->GetItem(size_t{1})->GetWindow());
    ASSERT_NE(sites, nullptr);
    EXPECT_EQ(sites->GetId(), 2);
    EXPECT_EQ(sites->GetLabel(), "Siteler");

    wxSizerItem* buttonItem = buttonRow->GetItem(size_t{2});
    auto* button = dynamic_cast<wxButton*>(buttonItem->GetWindow());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->GetId(), 1);
    EXPECT_EQ(button->GetLabel(), "Kapat");
    EXPECT_EQ(button->GetName(), "button");
    EXPECT_EQ(button->GetSize().GetWidth(), 150);
    EXPECT_EQ(buttonItem->GetProportion(), 0);
    EXPECT_EQ(buttonItem->GetFlag(), wxALL);
    EXPECT_EQ(buttonItem->GetBorder(), 5);
    // Pushed to the right edge by the stretching text.
    EXPECT_EQ(button->GetRect().GetRight() + 1 + 5, panel->GetClientSize().GetWidth());
}

TEST(MainWindowLayout, LogListColumns) {
    wxListCtrl* list = logList();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->InReportView());
    EXPECT_EQ(list->GetWindowStyleFlag() & (wxLC_SINGLE_SEL | wxLC_HRULES | wxLC_VRULES | wxLC_NO_HEADER), 0);
    ASSERT_EQ(list->GetColumnCount(), 2);
    wxListItem column;
    column.SetMask(wxLIST_MASK_TEXT);
    ASSERT_TRUE(list->GetColumn(0, column));
    EXPECT_EQ(column.GetText(), "Saat");
    ASSERT_TRUE(list->GetColumn(1, column));
    EXPECT_EQ(column.GetText(), "Mesaj");
    EXPECT_GE(list->GetColumnWidth(0), 60);
    EXPECT_EQ(list->GetColumnWidth(1), 580);
}

// The whole time shows in the toolkit's font: the column holds the text the list renders plus the
// 8 px the list keeps around a cell's text, for the rows shown and for the widest digits.
TEST(MainWindowLayout, TimeColumnHoldsTheWholeTime) {
    ASSERT_TRUE(waitUntil([] { return rowsAtLeast(1); }));
    wxListCtrl* list = logList();
    const int width = list->GetColumnWidth(0);
    std::vector<wxString> times = {"00:00:00", "88:88:88", "22:22:22"};
    for (long row = 0; row < list->GetItemCount(); ++row) times.push_back(list->GetItemText(row, 0));
    for (const wxString& time : times) {
        SCOPED_TRACE(time.utf8_string());
        EXPECT_GE(width, list->GetTextExtent(time).GetWidth() + 8);
    }
}

TEST(TrayIcon, MenuHasExactlyTheTwoItems) {
    MainTray* tray = app->trayIcon();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->IsIconInstalled());
    std::unique_ptr<wxMenu> menu(tray->CreatePopupMenu());
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->GetTitle(), "");
    ASSERT_EQ(menu->GetMenuItemCount(), 2u);
    struct Item {
        int id;
        const char* label;
    };
    const Item expected[] = {{10001, "&Varno İmza"}, {10002, "&Çıkış"}};
    for (size_t i = 0; i < 2; ++i) {
        const wxMenuItem* item = menu->FindItemByPosition(i);
        EXPECT_EQ(item->GetId(), expected[i].id);
        EXPECT_EQ(item->GetItemLabel(), utf8(expected[i].label));
        EXPECT_EQ(item->GetKind(), wxITEM_NORMAL);
        EXPECT_EQ(item->GetHelp(), "");
        EXPECT_EQ(item->GetSubMenu(), nullptr);
    }
    // A fresh menu on every click: the toolkit deletes the one it showed.
    std::unique_ptr<wxMenu> again(tray->CreatePopupMenu());
    EXPECT_NE(again.get(), menu.get());
    EXPECT_EQ(again->GetMenuItemCount(), 2u);
}

// Start-up posts the service's three lines, without a thread prefix, before anything else.
TEST(StartupLog, ServiceLinesComeFirst) {
    ASSERT_TRUE(waitUntil([] { return rowsAtLeast(3); }));
    const std::string port = std::to_string(app->service()->getPort());
    if (portUnderTest() != 0) {
        EXPECT_EQ(port, std::to_string(portUnderTest()));
    }
    EXPECT_EQ(cell(0, 1), "Servis başlatılıyor.");
    EXPECT_EQ(cell(1, 1), "Port " + port + " açıldı.");
    EXPECT_EQ(cell(2, 1), "Servis başarılı şekilde başlatıldı.");
    const std::regex clock("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
    for (long row = 0; row < 3; ++row) EXPECT_TRUE(std::regex_match(cell(row, 0), clock)) << cell(row, 0);
}

// A request to the running service shows up in the window with its thread prefix.
TEST(RequestLog, UnknownPathIsLoggedWithThreadPrefix) {
    const long before = logList()->GetItemCount();
    int status = 0;
    std::thread client([&status] {
        Poco::Net::HTTPClientSession session("127.0.0.1",
                                             static_cast<Poco::UInt16>(app->service()->getPort()));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/no-such-path",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        status = response.getStatus();
    });
    // The GUI thread keeps handling events while the request runs.
    ASSERT_TRUE(waitUntil([before] { return rowsAtLeast(before + 2); }));
    client.join();
    EXPECT_EQ(status, 404);
    std::smatch first;
    const std::string connected = cell(before, 1);
    ASSERT_TRUE(std::regex_match(connected, first, std::regex("([0-9]{4}) - Yeni istemci bağlandı\\.")))
        << connected;
    EXPECT_EQ(cell(before + 1, 1), first[1].str() + " - Hata oluştu. RESOURCE_NOT_FOUND - Kaynak bulunamadı");
}

// Posted lines become rows in posting order, each showing the time at which it was posted.
TEST(ActivityLog, RowsShowPostingTimeAndTextInOrder) {
    ASSERT_TRUE(waitUntil([] { return rowsAtLeast(3); }));
    const long before = logList()->GetItemCount();
    const std::time_t now = std::time(nullptr);
    struct Line {
        const char* text;
        std::time_t timestamp;
    };
    const Line lines[] = {
        {"Satır bir", 1700000000},  // a fixed moment: checks the local-time conversion
        {"", now - 1},              // an empty message still gives a row
        {"İmza atılıyor… ğüşöçı", now - 3600},
        {"0003 - Yeni istemci bağlandı.", now},
    };
    for (const Line& line : lines) postLine(utf8(line.text), static_cast<long>(line.timestamp));
    ASSERT_TRUE(waitUntil([&] { return rowsAtLeast(before + static_cast<long>(std::size(lines))); }));
    for (size_t i = 0; i < std::size(lines); ++i) {
        SCOPED_TRACE(lines[i].text);
        EXPECT_EQ(cell(before + static_cast<long>(i), 0), localClock(lines[i].timestamp));
        EXPECT_EQ(cell(before + static_cast<long>(i), 1), lines[i].text);
    }
    // The tests run with the clock three hours ahead of UTC.
    const char* zone = std::getenv("TZ");
    if (zone != nullptr && std::string(zone) == "TRT-3") {
        EXPECT_EQ(cell(before, 0), "01:13:20");
    }
    EXPECT_EQ(logList()->GetItemCount(), before + static_cast<long>(std::size(lines)));
    // The newest row is scrolled into view.
    EXPECT_GE(logList()->GetTopItem() + logList()->GetCountPerPage(), logList()->GetItemCount() - 1);
}

// Lines logged through the service from two threads keep their queueing order.
TEST(ActivityLog, LinesFromTwoThreadsKeepTheirOrder) {
    const long before = logList()->GetItemCount();
    const int perThread = 50;
    auto post = [](const char* who) {
        for (int i = 0; i < perThread; ++i) app->service()->log(wxString::Format("%s %02d", who, i));
    };
    std::thread first(post, "A");
    first.join();
    std::thread second(post, "B");
    second.join();
    ASSERT_TRUE(waitUntil([&] { return rowsAtLeast(before + 2 * perThread); }));
    for (int i = 0; i < 2 * perThread; ++i) {
        const std::string expected =
            wxString::Format("%s %02d", i < perThread ? "A" : "B", i % perThread).utf8_string();
        ASSERT_EQ(cell(before + i, 1), expected);
    }
}

// Only the newest rows stay: the cap is made small here (the agent keeps 10 000).
TEST(ActivityLog, KeepsOnlyTheNewestRows) {
    EXPECT_EQ(MainFrame::defaultMaximumRows, 10000);
    const long before = logList()->GetItemCount();
    ASSERT_GE(before, 4);
    std::vector<std::string> oldRows;
    for (long row = 0; row < before; ++row) oldRows.push_back(cell(row, 1));
    app->window()->setMaximumRows(static_cast<int>(before) + 2);
    const long now = static_cast<long>(std::time(nullptr));
    for (int i = 0; i < 5; ++i) postLine(wxString::Format("cap %d", i), now);
    ASSERT_TRUE(waitUntil([&] { return cell(logList()->GetItemCount() - 1, 1) == "cap 4"; }));
    app->window()->setMaximumRows(MainFrame::defaultMaximumRows);
    // Five more rows, room for two: the three oldest went, in order.
    ASSERT_EQ(logList()->GetItemCount(), before + 2);
    for (long row = 0; row < before - 3; ++row)
        EXPECT_EQ(cell(row, 1), oldRows[static_cast<size_t>(row + 3)]);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cell(before - 3 + i, 1), "cap " + std::to_string(i));
    // New rows still land at the end once the cap is back.
    postLine("after the cap", now);
    ASSERT_TRUE(waitUntil([&] { return rowsAtLeast(before + 3); }));
    EXPECT_EQ(cell(before + 2, 1), "after the cap");
}

// The close box and "Kapat" hide the window without destroying it; the log keeps growing while it
// is hidden, and the tray's "&Varno İmza" brings it back with every row.
TEST(HideAndShow, CloseBoxAndKapatHideTheTrayItemShows) {
    MainFrame* frame = app->window();
    auto* button = dynamic_cast<wxButton*>(wxWindow::FindWindowById(1, frame));
    ASSERT_NE(button, nullptr);

    using Hide = std::function<void()>;
    const std::pair<const char*, Hide> hides[] = {
        {"close box", [frame] { frame->Close(); }},
        {"Kapat",
         [button] {
             wxCommandEvent click(wxEVT_BUTTON, button->GetId());
             click.SetEventObject(button);
             button->GetEventHandler()->ProcessEvent(click);
         }},
    };
    for (const auto& [name, hide] : hides) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(frame->IsShown());
        hide();
        EXPECT_FALSE(frame->IsShown());
        EXPECT_EQ(wxWindow::FindWindowByName("frame"), frame);
        EXPECT_FALSE(frame->IsBeingDeleted());

        const long before = logList()->GetItemCount();
        postLine(utf8("gizliyken yazıldı"), static_cast<long>(std::time(nullptr)));
        ASSERT_TRUE(waitUntil([before] { return rowsAtLeast(before + 1); }));
        EXPECT_EQ(cell(before, 1), "gizliyken yazıldı");

        chooseTrayItem(app->trayIcon(), MainTray::showWindowId);
        EXPECT_TRUE(frame->IsShown());
        EXPECT_EQ(logList()->GetItemCount(), before + 1);
    }
    // Showing a window that is already shown changes nothing.
    const long rows = logList()->GetItemCount();
    chooseTrayItem(app->trayIcon(), MainTray::showWindowId);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(logList()->GetItemCount(), rows);
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    using namespace DigitalSignature::Gui;
    return Test::runTestsInApp(argc, argv, Test::app, [] {
        auto* app = new Test::TestApp();
        app->setHttpService(std::make_unique<Service>(Test::portUnderTest()));
        return app;
    });
}

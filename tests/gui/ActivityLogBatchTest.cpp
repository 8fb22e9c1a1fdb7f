// The activity log fed in batches, with the real application object under its own main loop: rows
// from many threads, the newest-rows limit applied to whole batches, and a log event handled at once.
// The tests run on the GUI thread once start-up is done; lines posted on the GUI thread without
// letting it handle events in between reach the window as one batch.

#include "AppHarness.h"
#include "common/LogEvent.h"

#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace DigitalSignature::Gui::Test {
namespace {

TestApp* app = nullptr;

std::vector<std::string> messages() {
    std::vector<std::string> texts;
    for (long row = 0; row < logList()->GetItemCount(); ++row) texts.push_back(cell(row, 1));
    return texts;
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> texts;
    for (int i = from; i < to; ++i) texts.push_back(prefix + std::to_string(i));
    return texts;
}

void logNumbered(const std::string& prefix, int from, int to) {
    for (int i = from; i < to; ++i) app->service()->log(wxString::FromUTF8(prefix + std::to_string(i)));
}

bool lastRowIs(const std::string& text) {
    const long count = logList()->GetItemCount();
    return count > 0 && cell(count - 1, 1) == text;
}

// Lines logged at once from many worker threads all become rows, each once, in the order they were
// logged (a lock in the test makes that order a single sequence).
TEST(BatchedLog, RowsFromManyThreadsArriveCompleteAndInOrder) {
    ASSERT_TRUE(waitUntil([] { return logList()->GetItemCount() >= 3; }));
    const long before = logList()->GetItemCount();
    constexpr int threads = 8;
    constexpr int perThread = 100;
    std::mutex order;
    int next = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                std::lock_guard<std::mutex> lock(order);
                app->service()->log(wxString::Format("satir %d", next++));
            }
        });
    }
    // The GUI thread keeps taking batches while the threads post.
    const std::string last = "satir " + std::to_string(threads * perThread - 1);
    const bool arrived = waitUntil([&] { return lastRowIs(last); });
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(arrived);
    const std::vector<std::string> all = messages();
    const std::vector<std::string> added(all.begin() + before, all.end());
    EXPECT_EQ(added, numbered("satir ", 0, threads * perThread));
}

// The newest-rows limit holds for batches of every size: a batch that fits, one that pushes older
// rows out, and one larger than the whole log (the agent's own 10 000 is in the batch table of the
// unit tier).
TEST(BatchedLog, LimitKeepsTheNewestRowsOfWholeBatches) {
    MainFrame* frame = app->window();
    frame->setMaximumRows(50);
    logNumbered("a", 0, 30);
    ASSERT_TRUE(waitUntil([] { return lastRowIs("a29"); }));
    // Whatever start-up logged is gone by now, or goes with the next batch.
    logNumbered("b", 0, 40);
    ASSERT_TRUE(waitUntil([] { return lastRowIs("b39"); }));
    std::vector<std::string> expected = numbered("a", 20, 30);
    const std::vector<std::string> b = numbered("b", 0, 40);
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(messages(), expected);

    logNumbered("c", 0, 120);
    ASSERT_TRUE(waitUntil([] { return lastRowIs("c119"); }));
    // A batch longer than the list leaves, in place of the rows it never showed, one row counting them.
    std::vector<std::string> shown = messages();
    ASSERT_FALSE(shown.empty());
    if (shown.front().rfind("Çok sayıda kayıt geldiği için ", 0) == 0) {
        shown.erase(shown.begin());
        EXPECT_EQ(shown, numbered("c", 71, 120));
    } else {
        EXPECT_EQ(shown, numbered("c", 70, 120));
    }

    frame->setMaximumRows(MainFrame::defaultMaximumRows);
    // The newest row is scrolled into view.
    EXPECT_GE(logList()->GetTopItem() + logList()->GetCountPerPage(), logList()->GetItemCount() - 1);
}

// A log event handled at once, while rows still wait for their batch, comes after them; its time is
// the one it carries.
TEST(BatchedLog, EventHandledAtOnceComesAfterTheWaitingRows) {
    logNumbered("e", 0, 5);
    wxCommandEvent event(LOG_MESSAGE_EVENT, 0);
    event.SetString(wxString::FromUTF8("hemen"));
    event.SetTimestamp(1700000000);
    app->window()->ProcessWindowEvent(event);
    // Handled before this returns: no event loop ran in between.
    const long count = logList()->GetItemCount();
    ASSERT_GE(count, 6);
    std::vector<std::string> expected = numbered("e", 0, 5);
    expected.push_back("hemen");
    const std::vector<std::string> all = messages();
    EXPECT_EQ(std::vector<std::string>(all.end() - 6, all.end()), expected);
    std::tm parts{};
    const std::time_t seconds = 1700000000;
    localtime_r(&seconds, &parts);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &parts);
    EXPECT_EQ(cell(count - 1, 0), clock);
    // The wake-up of the batch that was taken early finds nothing left to add.
    wxTheApp->ProcessPendingEvents();
    EXPECT_EQ(logList()->GetItemCount(), count);
}

}  // namespace
}  // namespace DigitalSignature::Gui::Test

int main(int argc, char** argv) {
    using namespace DigitalSignature::Gui;
    testing::InitGoogleTest(&argc, argv);
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

    Test::failOnToolkitAssertions();
    int result = 1;
    auto* app = new Test::TestApp();
    app->setHttpService(std::make_unique<Service>(Test::portUnderTest()));
    app->afterInit = [app, &result] {
        Test::app = app;
        if (app->window() == nullptr) {
            ADD_FAILURE() << "start-up failed";
            return;
        }
        result = RUN_ALL_TESTS();
        Test::chooseTrayItem(app->trayIcon(), MainTray::quitId);
    };
    Test::runApp(app, argv[0]);
    return result;
}

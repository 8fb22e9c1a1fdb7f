// The activity log's row queue and batch arithmetic, without a display.
#include "ui/LogRows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace DigitalSignature::Gui;

namespace {

TEST(LogBatch, KeepsTheNewestRowsUpToTheLimit) {
    struct Case {
        long shown, incoming, limit;
        long dropShown, skipIncoming;
    };
    const Case cases[] = {
        {0, 0, 10, 0, 0},         {0, 5, 10, 0, 0},  {5, 5, 10, 0, 0},  // exactly full
        {8, 5, 10, 3, 0},          // the three oldest shown rows make room
        {10, 1, 10, 1, 0},         // full: one in, one out
        {10, 10, 10, 10, 0},       // the batch replaces every row
        {4, 25, 10, 4, 15},        // a batch larger than the log: only its newest rows are inserted
        {0, 10050, 10000, 0, 50},  // the agent's own limit
        {9990, 20, 10000, 10, 0}, {12, 1, 10, 3, 0},  // the limit lowered below what is shown
        {3, 2, 0, 3, 1},                              // a limit below one keeps the newest row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shown << " shown, " << c.incoming << " in, limit " << c.limit);
        const BatchPlan plan = planBatch(c.shown, c.incoming, c.limit);
        EXPECT_EQ(plan.dropShown, c.dropShown);
        EXPECT_EQ(plan.skipIncoming, c.skipIncoming);
    }
}

// Many threads post at once while the taker empties the queue: every row arrives once, in posting
// order, and only the post that finds the queue empty asks for a wake-up, once per batch.
TEST(LogRowQueue, RowsFromManyThreadsArriveCompleteInPostingOrder) {
    constexpr int threads = 8;
    constexpr int perThread = 4000;
    LogRowQueue queue(threads * perThread);
    std::mutex order;  // makes the posting order one sequence that the rows must follow
    long next = 0;
    std::atomic<long> wakes{0};
    std::atomic<int> running{threads};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < perThread; ++i) {
                std::lock_guard<std::mutex> lock(order);
                const long number = next++;
                if (queue.post({wxString::Format("%ld", number), number})) ++wakes;
            }
            --running;
        });
    }
    std::vector<LogRow> received;
    long batches = 0;
    for (;;) {
        const bool last = running == 0;
        std::vector<LogRow> batch = queue.takeAll();
        if (!batch.empty()) ++batches;
        for (LogRow& row : batch) received.push_back(std::move(row));
        if (last) break;
        std::this_thread::yield();
    }
    for (auto& poster : posters) poster.join();

    ASSERT_EQ(received.size(), static_cast<size_t>(threads * perThread));
    for (size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(received[i].timestamp, static_cast<long>(i));
        ASSERT_EQ(received[i].text, wxString::Format("%ld", static_cast<long>(i)));
    }
    EXPECT_EQ(wakes.load(), batches);
    EXPECT_GT(batches, 0);
    EXPECT_TRUE(queue.takeAll().empty());
}

}  // namespace

// A flood that the GUI thread does not take in time: the queue keeps every row the list could still
// show (the newest `keep`), in order, holds fewer than twice that many, and wakes the GUI thread once.
TEST(LogRowQueue, FloodKeepsOnlyTheNewestRowsTheListCouldShow) {
    for (const std::size_t keep : {1U, 3U, 100U}) {
        SCOPED_TRACE(keep);
        LogRowQueue queue(keep);
        long wakes = 0;
        const long posted = static_cast<long>(keep) * 7 + 1;
        for (long i = 0; i < posted; ++i)
            if (queue.post({wxString::Format("%ld", i), i})) ++wakes;
        const std::vector<LogRow> taken = queue.takeAll();
        EXPECT_EQ(wakes, 1);
        ASSERT_GE(taken.size(), keep);
        EXPECT_LT(taken.size(), 2 * keep);
        for (std::size_t i = 0; i < taken.size(); ++i)
            EXPECT_EQ(taken[i].timestamp, posted - static_cast<long>(taken.size() - i));
        EXPECT_TRUE(queue.post({"next", posted}));
    }
}

namespace DigitalSignature::Gui {
namespace {

std::vector<LogRow> numberedRows(long count) {
    std::vector<LogRow> rows;
    for (long i = 0; i < count; ++i) rows.push_back({wxString::Format("%ld", i), 1000 + i});
    return rows;
}

// Rows that never reach the list are not lost without a trace: one row in their place counts them,
// and the list still gets no more rows than it keeps.
TEST(LogBatch, RowsThatNeverReachTheListLeaveOneRowCountingThem) {
    const struct {
        const char* name;
        long incoming;
        std::size_t skippedWhileWaiting;
        long limit;
        long noted;      // the count in the note, 0 for none
        long firstKept;  // the number of the first real row inserted
    } cases[] = {
        {"nothing skipped", 3, 0, 10, 0, 0},
        {"trimmed while waiting", 3, 5, 10, 5, 0},
        {"batch longer than the list", 12, 0, 10, 3, 3},
        {"both", 12, 4, 10, 7, 3},
        {"batch exactly fills the list after a trim", 10, 2, 10, 3, 1},
        {"a list of one row shows the newest row", 3, 2, 1, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<LogRow> rows =
            rowsToInsert(numberedRows(c.incoming), c.skippedWhileWaiting, c.limit);
        ASSERT_FALSE(rows.empty());
        EXPECT_LE(static_cast<long>(rows.size()), c.limit);
        const bool noted = c.noted > 0;
        if (noted) {
            EXPECT_EQ(rows.front().text, skippedRowsText(static_cast<std::size_t>(c.noted)));
            EXPECT_EQ(rows.front().timestamp, rows.at(1).timestamp);
        }
        // The real rows are the newest, in order, up to the last one.
        const long first = noted ? 1 : 0;
        for (std::size_t i = first; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].text, wxString::Format("%ld", c.firstKept + static_cast<long>(i) - first));
        EXPECT_EQ(rows.back().text, wxString::Format("%ld", c.incoming - 1));
    }
    EXPECT_EQ(skippedRowsText(7).utf8_string(),
              "Çok sayıda kayıt geldiği için 7 satır gösterilmeden atlandı.");
}

// The queue counts what it trims, once: the next take starts from nothing.
TEST(LogRowQueue, CountsTheRowsItTrims) {
    LogRowQueue queue(3);
    for (long i = 0; i < 7; ++i) queue.post({wxString::Format("%ld", i), i});
    std::size_t skipped = 0;
    const std::vector<LogRow> taken = queue.takeAll(skipped);
    EXPECT_EQ(skipped + taken.size(), 7u);
    EXPECT_GT(skipped, 0u);
    queue.post({"next", 7});
    EXPECT_EQ(queue.takeAll(skipped).size(), 1u);
    EXPECT_EQ(skipped, 0u);
}

}  // namespace
}  // namespace DigitalSignature::Gui

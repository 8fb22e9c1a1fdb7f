/*
 * Carries log rows from the threads that post them to the list, and bounds them at each stage. The
 * queue trims what waits and counts the loss under the same lock; rowsToInsert then cuts a taken
 * batch to the list's limit and puts a note in place of the lost rows, and planBatch works out
 * which shown rows must make room.
 */
#include "ui/LogRows.h"

#include <algorithm>
#include <string>
#include <utility>

namespace DigitalSignature::Gui {

void LogRowQueue::keepAtMost(std::size_t rowsKept) {
    std::lock_guard<std::mutex> lock(mutex);
    keep = std::max<std::size_t>(rowsKept, 1);
}

bool LogRowQueue::post(LogRow row) {
    std::lock_guard<std::mutex> lock(mutex);
    const bool wasEmpty = rows.empty();
    rows.push_back(std::move(row));
    // Trimming waits for twice the limit, so the cost of moving rows is spread over many posts.
    // With keep 3, the sixth waiting row removes the oldest three and adds 3 to trimmed.
    if (rows.size() >= 2 * keep) {
        trimmed += rows.size() - keep;
        rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return wasEmpty;
}

std::vector<LogRow> LogRowQueue::takeAll() {
    std::size_t skipped = 0;
    return takeAll(skipped);
}

std::vector<LogRow> LogRowQueue::takeAll(std::size_t& skipped) {
    std::vector<LogRow> taken;
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(rows);
    skipped = trimmed;
    trimmed = 0;
    return taken;
}

// With a limit of 10, 8 shown and 5 incoming rows give dropShown 3 and skipIncoming 0; 12 incoming
// give 8 and 2.
BatchPlan planBatch(long shown, long incoming, long limit) {
    limit = std::max(limit, 1L);
    const long skipIncoming = std::max(incoming - limit, 0L);
    const long dropShown = std::clamp(shown + (incoming - skipIncoming) - limit, 0L, shown);
    return {dropShown, skipIncoming};
}

wxString skippedRowsText(std::size_t skipped) {
    return wxString::FromUTF8("Çok sayıda kayıt geldiği için " + std::to_string(skipped) +
                              " satır gösterilmeden atlandı.");
}

std::vector<LogRow> rowsToInsert(std::vector<LogRow> batch, std::size_t skipped, long limit) {
    const auto fits = static_cast<std::size_t>(std::max(limit, 1L));
    if (batch.size() > fits) {
        skipped += batch.size() - fits;
        batch.erase(batch.begin(), batch.end() - static_cast<std::ptrdiff_t>(fits));
    }
    if (skipped == 0 || fits < 2 || batch.empty()) return batch;
    // The note takes the place of the oldest row when the batch fills the list.
    if (batch.size() == fits) {
        // The row that gives up its place counts as skipped too. With limit 3, a batch of 5 and 2
        // skipped, the cut makes it 4 and this makes it 5: the note and the two newest rows
        // remain.
        ++skipped;
        batch.erase(batch.begin());
    }
    const long timestamp = batch.front().timestamp;
    batch.insert(batch.begin(), LogRow{skippedRowsText(skipped), timestamp});
    return batch;
}

}  // namespace DigitalSignature::Gui

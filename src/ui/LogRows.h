#pragma once

#include <wx/string.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

namespace DigitalSignature::Gui {

// One activity-log row on its way to the window: its text and the time it was posted (whole seconds
// since the epoch).
struct LogRow {
    wxString text;
    long timestamp = 0;
};

// Rows posted from any thread, waiting for the GUI thread. Posting costs a lock and a move, so a worker
// thread does not wait on drawing; the GUI thread takes every waiting row at once. Only the newest
// rows that the list could show are kept, so a flood that the GUI thread cannot keep up with does not
// grow without limit (at most twice the limit wait, trimmed in one go); the rows trimmed are counted
// (docs/security.md).
class LogRowQueue {
public:
    explicit LogRowQueue(std::size_t keep) : keep(std::max<std::size_t>(keep, 1)) {}
    void keepAtMost(std::size_t rows);
    // True when the queue was empty: the one post of a batch that must wake the GUI thread.
    bool post(LogRow row);
    // All waiting rows, oldest first; the queue is then empty.
    std::vector<LogRow> takeAll();
    // The same, and how many rows were trimmed since the last take.
    std::vector<LogRow> takeAll(std::size_t& skipped);

private:
    std::mutex mutex;
    std::vector<LogRow> rows;
    std::size_t keep;
    std::size_t trimmed = 0;
};

// How a batch joins a list that keeps at most `limit` rows (at least one): the oldest `dropShown` of the
// `shown` rows go, and the first `skipIncoming` rows of the batch are never inserted, since they would
// be dropped by the same batch.
struct BatchPlan {
    long dropShown;
    long skipIncoming;
};
BatchPlan planBatch(long shown, long incoming, long limit);

// The rows of a batch that a list keeping at most `limit` rows inserts, oldest first. Rows that never
// reach the list, the `skipped` ones trimmed while waiting and those the newer rows of the batch push
// out, are not lost without a trace: one row in their place says how many they were (with a limit of
// at least two, so that a real row is still shown).
std::vector<LogRow> rowsToInsert(std::vector<LogRow> batch, std::size_t skipped, long limit);

// The text of that row.
wxString skippedRowsText(std::size_t skipped);

}  // namespace DigitalSignature::Gui

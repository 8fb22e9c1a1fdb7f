#include "ui/LogRows.h"

#include <algorithm>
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
    if (rows.size() >= 2 * keep) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(keep));
    return wasEmpty;
}

std::vector<LogRow> LogRowQueue::takeAll() {
    std::vector<LogRow> taken;
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(rows);
    return taken;
}

BatchPlan planBatch(long shown, long incoming, long limit) {
    limit = std::max(limit, 1L);
    const long skipIncoming = std::max(incoming - limit, 0L);
    const long dropShown = std::clamp(shown + (incoming - skipIncoming) - limit, 0L, shown);
    return {dropShown, skipIncoming};
}

}  // namespace DigitalSignature::Gui

#include "ui/LogRows.h"

#include <algorithm>
#include <utility>

namespace DigitalSignature::Gui {

bool LogRowQueue::post(LogRow row) {
    std::lock_guard<std::mutex> lock(mutex);
    rows.push_back(std::move(row));
    return rows.size() == 1;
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

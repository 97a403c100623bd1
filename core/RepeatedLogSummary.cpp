/*
 * Counts events per key in windows that open with an event when none is open and close by a
 * delayed task. admit() opens and updates a window, closeWindow() removes it and logs the omitted
 * count; both run on the queue, so the map needs no lock.
 */
#include "core/RepeatedLogSummary.h"

#include <utility>

#include "core/Log.h"
#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

std::shared_ptr<RepeatedLogSummary> RepeatedLogSummary::create(std::shared_ptr<TaskQueue> queue,
                                                               std::chrono::nanoseconds window, std::size_t burst,
                                                               SummaryLine summaryLine) {
    return std::shared_ptr<RepeatedLogSummary>(
        new RepeatedLogSummary(std::move(queue), window, burst, std::move(summaryLine)));
}

RepeatedLogSummary::RepeatedLogSummary(std::shared_ptr<TaskQueue> queue, std::chrono::nanoseconds window,
                                       std::size_t burst, SummaryLine summaryLine)
    : queue_(std::move(queue)), window_(window), burst_(burst), summaryLine_(std::move(summaryLine)) {}

bool RepeatedLogSummary::admit(const std::string& key) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    auto [found, opened] = windows_.try_emplace(key);
    // Only the opening event schedules the close, so later events do not extend the window. With a
    // burst of 3, ten events give three true results and seven omitted.
    if (opened) {
        queue_->asyncAfter(window_, weakCallback(weak_from_this(), [key](RepeatedLogSummary& self) {
                               self.closeWindow(key);
                           }));
    }
    auto& window = found->second;
    if (window.logged < burst_) {
        ++window.logged;
        return true;
    }
    ++window.omitted;
    return false;
}

void RepeatedLogSummary::closeWindow(const std::string& key) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    auto found = windows_.find(key);
    if (found == windows_.end()) return;
    const auto omitted = found->second.omitted;
    // The count is copied first because erasing invalidates the iterator.
    windows_.erase(found);
    if (omitted > 0) logLine(summaryLine_(key, omitted));
}

}  // namespace kestova

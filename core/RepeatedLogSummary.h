#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/TaskQueue.h"

namespace kestova {

// Keeps a flood of identical failures from flooding the log. For each kind
// of event (its key, e.g. the error text), the first `burst` events of a
// window are logged in full by the caller; the rest are only counted, and
// when the window ends one summary line tells how many were left out.
//
// Runs on the owner's serial queue: admit() must be called there, and the
// summary is written from there. Counts still open when the summary is
// destroyed are not written.
class RepeatedLogSummary : public std::enable_shared_from_this<RepeatedLogSummary> {
public:
    // The summary line for `omitted` events of `key` left out in one window.
    using SummaryLine = std::function<std::string(const std::string& key, std::size_t omitted)>;

    static std::shared_ptr<RepeatedLogSummary> create(std::shared_ptr<TaskQueue> queue, std::chrono::nanoseconds window,
                                                      std::size_t burst, SummaryLine summaryLine);

    // True when the caller should log this event in full.
    bool admit(const std::string& key);

private:
    RepeatedLogSummary(std::shared_ptr<TaskQueue> queue, std::chrono::nanoseconds window, std::size_t burst,
                       SummaryLine summaryLine);
    void closeWindow(const std::string& key);

    struct Window {
        std::size_t logged = 0;
        std::size_t omitted = 0;
    };
    std::shared_ptr<TaskQueue> queue_;
    const std::chrono::nanoseconds window_;
    const std::size_t burst_;
    SummaryLine summaryLine_;
    // Queue only.
    std::map<std::string, Window> windows_;
};

}  // namespace kestova

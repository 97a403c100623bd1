/*
 * Routes each log line to one process-wide sink that can be swapped at run time. logLine() takes
 * its own reference to the sink under sinkMutex() and writes after unlocking, while setLogSink()
 * and CapturedLog exchange the pointer under the same mutex. A capture chains to the sink it
 * displaced, so lines still reach the earlier destination.
 */
#include "core/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

namespace kestova {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold sinkMutex() for as long as they use the returned reference.
std::shared_ptr<LogSink>& currentSink() {
    static std::shared_ptr<LogSink> sink = std::make_shared<SystemLogSink>();
    return sink;
}

}  // namespace

void logLine(std::string_view line) {
    std::shared_ptr<LogSink> sink;
    {
        std::lock_guard lock(sinkMutex());
        sink = currentSink();
    }
    // Written outside the lock, so a slow sink does not hold up setLogSink(). The copied pointer
    // keeps a sink alive that is replaced meanwhile; a null sink drops the line.
    if (sink) sink->write(line);
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    return std::exchange(currentSink(), std::move(sink));
}

SystemLogSink::SystemLogSink(bool alsoToStandardError) : alsoToStandardError_(alsoToStandardError) {
    openlog("kestova-companion", LOG_PID, LOG_USER);
}

bool SystemLogSink::systemLogReachable() {
    if (systemLogFound_.load(std::memory_order_relaxed)) return true;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    std::int64_t due = nextLookNs_.load();
    if (now < due) return false;
    // One thread looks; the others go on without the system log meanwhile.
    constexpr std::int64_t kLookAgainNs = std::chrono::nanoseconds(std::chrono::seconds(10)).count();
    // Of the threads that read the same due time, one moves it forward and looks. After a failed
    // look at 100 s, lines before 110 s skip the look.
    if (!nextLookNs_.compare_exchange_strong(due, now + kLookAgainNs)) return false;
    if (::access(_PATH_LOG, F_OK) != 0) return false;
    systemLogFound_.store(true);
    return true;
}

void SystemLogSink::write(std::string_view line) {
    // The precision bounds the read, since a string_view need not end in a null, and the fixed
    // format keeps percent signs in the line literal.
    if (systemLogReachable()) syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
    if (alsoToStandardError_) {
        std::string text(line);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
}

void StandardErrorLogSink::write(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
}

class CapturedLog::Sink final : public LogSink {
public:
    explicit Sink(std::shared_ptr<LogSink> next) : next_(std::move(next)) {}

    void write(std::string_view line) override {
        {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }
        if (next_) next_->write(line);
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    std::shared_ptr<LogSink> next_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

CapturedLog::CapturedLog() {
    // One lock spans reading and replacing the sink, so no swap falls between. Calling
    // setLogSink() here would lock the same mutex twice.
    std::lock_guard lock(sinkMutex());
    previous_ = currentSink();
    sink_ = std::make_shared<Sink>(previous_);
    currentSink() = sink_;
}

CapturedLog::~CapturedLog() {
    std::lock_guard lock(sinkMutex());
    // Restores unconditionally, so nested captures must end in reverse order of creation.
    currentSink() = previous_;
}

std::vector<std::string> CapturedLog::lines() const {
    return sink_->lines();
}

bool CapturedLog::contains(std::string_view line) const {
    return count(line) > 0;
}

std::size_t CapturedLog::count(std::string_view line) const {
    auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

std::vector<std::string> CapturedLog::linesContaining(std::string_view fragment) const {
    std::vector<std::string> matches;
    for (auto& line : lines()) {
        if (line.find(fragment) != std::string::npos) matches.push_back(line);
    }
    return matches;
}

void CapturedLog::clear() {
    sink_->clear();
}

}  // namespace kestova

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestova {

// The system log: plain lines, no levels. Components write fixed literal
// pieces with values interpolated; the line is the whole record.
void logLine(std::string_view line);

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(std::string_view line) = 0;
};

// syslog(3), which reaches journald, and standard error.
// syslog(3) and, optionally, standard error. Where no system log socket
// exists (a container, a minimal system) syslog(3) would try to connect for
// every line; the sink then looks for the socket again at most every ten
// seconds and writes to standard error alone meanwhile.
class SystemLogSink final : public LogSink {
public:
    explicit SystemLogSink(bool alsoToStandardError = true);
    void write(std::string_view line) override;

private:
    bool systemLogReachable();

    bool alsoToStandardError_;
    std::atomic<bool> systemLogFound_{false};
    std::atomic<std::int64_t> nextLookNs_{0};  // steady clock
};

class StandardErrorLogSink final : public LogSink {
public:
    void write(std::string_view line) override;
};

// Replaces the process's sink; returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// Collects the lines written while it is installed, so tests can assert exact
// lines. Installs itself on construction and puts the previous sink back on
// destruction; lines are also passed on to that previous sink.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view line) const;
    std::size_t count(std::string_view line) const;
    // Lines that contain the fragment anywhere.
    std::vector<std::string> linesContaining(std::string_view fragment) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<LogSink> previous_;
};

}  // namespace kestova

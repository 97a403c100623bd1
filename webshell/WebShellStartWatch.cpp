/*
 * Follows a freshly started shell from one thread with a single poll() loop over a stop event, the
 * shell's error output, a pidfd for its end and, when handed over, its answer pipe. Sources leave
 * the poll set as they close, and the loop normally ends when none is left or the destructor
 * signals the stop event. A failed exit is held in failedStatus while remaining output drains, so
 * the reported line can include text that arrives after the exit. Other threads reach the loop
 * through the event descriptors, a reader slot under a mutex and two atomic flags.
 */
#include "webshell/WebShellStartWatch.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Text.h"

namespace kestova {

namespace {

// After a failed exit, how long the rest of its output may take to arrive
// (helpers of the shell may hold the pipe open).
constexpr std::chrono::milliseconds kDrainLimit{500};

// write() may take part of the data: if 1000 of 4096 bytes go out, the next round sends the
// remaining 3096 from data + 1000.
void writeAll(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // our own standard error is gone: the relay drops, the watch goes on
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The last non-blank line of a stream, bounded.
class LastLine {
public:
    // A line may be split over several reads: "chro" followed by "mium\n" is kept as one. Bytes
    // past kMaximumLineBytes are discarded up to the next newline.
    void feed(const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] == '\n') {
                finishLine();
            } else if (current_.size() < WebShellStartWatch::kMaximumLineBytes) {
                current_.push_back(data[i]);
            }
        }
    }
    std::string value() {
        // Counts a final line that has no newline yet, as a shell may end without writing one.
        finishLine();
        return last_;
    }

private:
    void finishLine() {
        auto trimmed = trimWhitespaceAndNewlines(current_);
        if (!trimmed.empty()) last_ = std::string(trimmed);
        current_.clear();
    }
    std::string current_;
    std::string last_;
};

// The shell's status once it has ended (exit status, or 128 + signal),
// without reaping it; absent while it runs or when it cannot be seen.
std::optional<int> endedStatus(int pidDescriptor) {
    // Zeroed because waitid() with WNOHANG also succeeds while the child runs; si_pid staying 0 is
    // what tells that case apart.
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidDescriptor), &info,
                  WEXITED | WNOHANG | WNOWAIT) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    // An exit with status 69 gives 69; an end by SIGTERM, signal 15, gives 128 + 15 = 143.
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

}  // namespace

WebShellStartWatch::WebShellStartWatch(pid_t pid, int errorOutput, std::chrono::milliseconds window,
                                       FailureHandler onEarlyFailure, ExitHandler onExit)
    : pid_(pid),
      errorOutput_(errorOutput),
      window_(window),
      onEarlyFailure_(std::move(onEarlyFailure)),
      onExit_(std::move(onExit)) {
    stopEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    readerEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since run() uses the event descriptors and the other members straight away.
    thread_ = std::thread([this] { run(); });
}

WebShellStartWatch::~WebShellStartWatch() {
    if (stopEvent_ >= 0) {
        const std::uint64_t one = 1;
        (void)!write(stopEvent_, &one, sizeof one);
    }
    // The join must come before the closes, as the loop still polls these descriptors. A handler
    // must not destroy the watch: it runs on this very thread, which cannot join itself.
    if (thread_.joinable()) thread_.join();
    if (stopEvent_ >= 0) close(stopEvent_);
    if (readerEvent_ >= 0) close(readerEvent_);
    if (errorOutput_ >= 0) close(errorOutput_);
}

std::unique_ptr<DevToolsAnswerReader> WebShellStartWatch::watchAnswers(std::unique_ptr<DevToolsAnswerReader> reader) {
    std::lock_guard lock(readerMutex_);
    // Checked under the same mutex the loop holds when it stops accepting, so a reader is either
    // picked up by the loop or handed back to the caller.
    if (!acceptsReader_ || readerEvent_ < 0) return reader;
    acceptsReader_ = false;  // one pipe per shell
    incomingReader_ = std::move(reader);
    const std::uint64_t one = 1;
    (void)!write(readerEvent_, &one, sizeof one);
    return nullptr;
}

void WebShellStartWatch::run() {
    using SteadyClock = std::chrono::steady_clock;
    const auto started = SteadyClock::now();
    // If this fails, the descriptor is negative and stays out of the poll set: onExit and the
    // failure report then do not run, and the loop ends with the output and the answers.
    int pidDescriptor = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    LastLine lastLine;
    std::optional<int> failedStatus;
    std::optional<SteadyClock::time_point> drainDeadline;
    std::unique_ptr<DevToolsAnswerReader> answers;
    char buffer[4096];

    auto report = [&] {
        if (onEarlyFailure_ && failedStatus) onEarlyFailure_(lastLine.value(), *failedStatus);
        // Clearing the status makes a later call do nothing, which keeps the failure handler to
        // one call.
        failedStatus.reset();
    };

    while (true) {
        pollfd watched[5];
        nfds_t count = 0;
        watched[count++] = {stopEvent_, POLLIN, 0};
        const int errorIndex = errorOutput_ >= 0 ? static_cast<int>(count) : -1;
        if (errorOutput_ >= 0) watched[count++] = {errorOutput_, POLLIN, 0};
        const int pidIndex = pidDescriptor >= 0 ? static_cast<int>(count) : -1;
        if (pidDescriptor >= 0) watched[count++] = {pidDescriptor, POLLIN, 0};
        const int readerEventIndex = readerEvent_ >= 0 && !answers ? static_cast<int>(count) : -1;
        if (readerEventIndex >= 0) watched[count++] = {readerEvent_, POLLIN, 0};
        const int answersIndex = answers ? static_cast<int>(count) : -1;
        if (answers) watched[count++] = {answers->descriptor(), POLLIN, 0};

        int timeoutMs = -1;
        const auto now = SteadyClock::now();
        if (drainDeadline) {
            timeoutMs = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(*drainDeadline - now).count()));
        } else if (errorOutput_ < 0 && pidDescriptor >= 0) {
            // Output closed, shell still running: a failure matters only
            // inside the window; after it, only the shell's end is awaited.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + window_ - now).count();
            if (left > 0) timeoutMs = static_cast<int>(left);
        }
        if (errorOutput_ < 0 && pidDescriptor < 0 && !drainDeadline && !answers) {
            // Nothing left of the shell: a reader handed over by now is
            // still read; after this, none is taken.
            std::lock_guard lock(readerMutex_);
            if (incomingReader_) {
                answers = std::move(incomingReader_);
                continue;
            }
            acceptsReader_ = false;
            break;
        }

        const int ready = poll(watched, count, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (drainDeadline) {
                report();
                drainDeadline.reset();
                // Helpers still hold the output: it goes on being relayed.
            }
            // Without a drain deadline, the timeout was the start window running out. The next
            // round computes -1 and waits without limit.
            continue;
        }
        if (watched[0].revents != 0) {
            failedStatus.reset();  // the owner is going: nobody to tell
            break;
        }

        if (readerEventIndex >= 0 && watched[readerEventIndex].revents != 0) {
            std::uint64_t count64 = 0;
            (void)!read(readerEvent_, &count64, sizeof count64);
            std::lock_guard lock(readerMutex_);
            // With a reader held, its event leaves the poll set and its pipe joins it in the next
            // round.
            answers = std::move(incomingReader_);
        }
        if (answersIndex >= 0 && watched[answersIndex].revents != 0 && !answers->readAvailable()) answers.reset();
        if (errorIndex >= 0 && watched[errorIndex].revents != 0) {
            const ssize_t got = read(errorOutput_, buffer, sizeof buffer);
            if (got > 0) {
                writeAll(STDERR_FILENO, buffer, static_cast<std::size_t>(got));
                lastLine.feed(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(errorOutput_);
                errorOutput_ = -1;
                if (drainDeadline) {
                    report();
                    drainDeadline.reset();
                }
            }
        }
        if (pidIndex >= 0 && watched[pidIndex].revents != 0) {
            const auto status = endedStatus(pidDescriptor);
            close(pidDescriptor);
            pidDescriptor = -1;
            exitSeen_.store(true);
            if (onExit_) onExit_();
            // With a window of 10 seconds, status 69 after 3 seconds is a failure; the same status
            // after 12 seconds, or status 0 at any time, is not.
            if (status && *status != 0 && SteadyClock::now() - started <= window_) {
                failedStatus = status;
                if (errorOutput_ >= 0) {
                    drainDeadline = SteadyClock::now() + kDrainLimit;
                } else {
                    report();
                }
            }
        }
    }
    // Still set here if poll() itself failed during the drain; the stop path has cleared it.
    if (failedStatus) report();
    if (pidDescriptor >= 0) close(pidDescriptor);
    {
        std::lock_guard lock(readerMutex_);
        acceptsReader_ = false;
    }
    finished_.store(true);
}

}  // namespace kestova

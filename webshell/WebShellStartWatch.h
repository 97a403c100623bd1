#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

#include "webshell/DevToolsAnswerReader.h"

namespace kestova {

// Watches a web shell that was just started: relays its standard error to
// ours, and when the shell ends with a failure status within `window` of
// its start, reports the last line it wrote (a launcher that finds no
// browser says what to install). A shell that is still running after the
// window, or that ends with status 0 (a browser handing the window to one
// already running), is not a failure.
//
// The shell's end is watched through a pidfd for its whole life, so its
// owner learns of it at once (onExit) and can reap it then: nobody polls.
//
// The same loop reads the shell's DevTools answers when it is given them
// (watchAnswers), so a web shell costs one thread, not two.
//
// Thread contract: one thread of its own per watch, blocked in poll(), with
// no timeout once the window has passed. Both handlers, and those of the
// answer reader, run on that thread, each at most once; the owner posts them
// on. watchAnswers() may be called from any thread. The destructor ends the
// thread and waits for it (it never waits on the owner). The watch only
// looks at the shell's status (WNOWAIT): reaping stays with the process's
// owner.
class WebShellStartWatch {
public:
    using FailureHandler = std::function<void(const std::string& lastLine, int status)>;
    using ExitHandler = std::function<void()>;

    // Takes ownership of errorOutput (the reading end of the shell's
    // standard error). onExit runs once the shell has ended, when
    // hasSeenExit() already holds.
    WebShellStartWatch(pid_t pid, int errorOutput, std::chrono::milliseconds window, FailureHandler onEarlyFailure,
                       ExitHandler onExit = {});
    ~WebShellStartWatch();
    WebShellStartWatch(const WebShellStartWatch&) = delete;
    WebShellStartWatch& operator=(const WebShellStartWatch&) = delete;

    // Hands the shell's DevTools answers to this watch's loop, which reads
    // them until the pipe closes (the watch is not finished before). Gives
    // the reader back when the watch has already finished.
    std::unique_ptr<DevToolsAnswerReader> watchAnswers(std::unique_ptr<DevToolsAnswerReader> reader);

    // True once the shell's error output (and the answers it was given)
    // have closed and there is nothing left to decide.
    bool isFinished() const { return finished_.load(); }
    // True once the watch has read how the shell ended: from then on the
    // shell may be reaped, though its output may still be relayed.
    bool hasSeenExit() const { return exitSeen_.load(); }
    // The shell watched; it must stay unreaped until hasSeenExit() or
    // isFinished().
    pid_t pid() const { return pid_; }

    // The longest line kept for the report.
    static constexpr std::size_t kMaximumLineBytes = 1024;

private:
    void run();

    const pid_t pid_;
    int errorOutput_;
    const std::chrono::milliseconds window_;
    FailureHandler onEarlyFailure_;
    ExitHandler onExit_;
    int stopEvent_ = -1;
    // Wakes the loop when a reader arrives.
    int readerEvent_ = -1;
    std::mutex readerMutex_;
    std::unique_ptr<DevToolsAnswerReader> incomingReader_;  // guarded by readerMutex_
    bool acceptsReader_ = true;                              // guarded by readerMutex_
    std::atomic<bool> exitSeen_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace kestova

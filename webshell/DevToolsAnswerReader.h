#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestova {

// The reading half of a DevTools pipe: the browser's answers and events,
// each one JSON text ended by a NUL byte, handed on one by one.
//
// Thread contract: used by one thread at a time, the one that polls
// descriptor() (the pipe's own reader, or the loop that watches the web
// shell); the handlers run on that thread, onClosed at most once. Owns the
// descriptor and closes it when destroyed.
class DevToolsAnswerReader {
public:
    using MessageHandler = std::function<void(nlohmann::json message)>;
    using ClosedHandler = std::function<void()>;

    // A message longer than this is a broken pipe (the answers we ask for
    // are a few kilobytes).
    static constexpr std::size_t kMaximumMessageBytes = 4 * 1024 * 1024;

    DevToolsAnswerReader(int answers, MessageHandler onMessage, ClosedHandler onClosed);
    ~DevToolsAnswerReader();
    DevToolsAnswerReader(const DevToolsAnswerReader&) = delete;
    DevToolsAnswerReader& operator=(const DevToolsAnswerReader&) = delete;

    // Polled for POLLIN; -1 once the pipe has closed.
    int descriptor() const { return answers_; }

    // One read of what the browser wrote, once the descriptor is readable.
    // False once the pipe is done (closed, or a message overran its limit):
    // onClosed has run then, and the descriptor is -1.
    bool readAvailable();

private:
    void finish();

    int answers_;
    MessageHandler onMessage_;
    ClosedHandler onClosed_;
    std::string pending_;
};

}  // namespace kestova

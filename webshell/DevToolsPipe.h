#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/Expected.h"
#include "webshell/DevToolsAnswerReader.h"

namespace kestova {

// Our end of a browser's DevTools pipe (--remote-debugging-pipe): the
// browser reads commands on its descriptor 3 and writes answers and events
// on its descriptor 4, each message one JSON text ended by a NUL byte. Unlike
// a debugging port, nobody but the process holding the other ends can reach
// it.
//
// Thread contract: send() from the owner's thread. After start(), the
// answers are read by the loop given with readAnswersIn() (the web shell's
// watch, so one thread serves both) or, when there is none or it declines,
// by a thread of the pipe's own; onMessage and onClosed run on the reading
// thread (onClosed once, when the browser's end closes or a message overruns
// its limit), and the owner posts them on. The destructor stops the pipe's
// own thread and waits for it; the handlers must not wait on the owner.
class DevToolsPipe {
public:
    using MessageHandler = DevToolsAnswerReader::MessageHandler;
    using ClosedHandler = DevToolsAnswerReader::ClosedHandler;
    // Takes the reader to poll it in a loop of its own, or gives it back.
    using ReaderHandOver =
        std::function<std::unique_ptr<DevToolsAnswerReader>(std::unique_ptr<DevToolsAnswerReader> reader)>;

    static constexpr std::size_t kMaximumMessageBytes = DevToolsAnswerReader::kMaximumMessageBytes;

    // The error is the reason the pipes could not be made.
    static Expected<std::unique_ptr<DevToolsPipe>, std::string> create();
    ~DevToolsPipe();
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;

    // The browser's ends, to be inherited as its descriptors 3 and 4 (in
    // this order); closeBrowserEnds() once the browser holds them, so that
    // its exit closes the pipe.
    int browserCommandEnd() const { return browserCommands_; }
    int browserAnswerEnd() const { return browserAnswers_; }
    void closeBrowserEnds();

    // Before start(): where the answers are read. Called once, from start().
    void readAnswersIn(ReaderHandOver handOver) { handOver_ = std::move(handOver); }
    void start(MessageHandler onMessage, ClosedHandler onClosed);

    // Writes one message without blocking; false when the browser is gone
    // or not reading (a full pipe).
    bool send(const nlohmann::json& message);

private:
    DevToolsPipe(int commands, int browserCommands, int answers, int browserAnswers, int stopEvent);
    void run(std::unique_ptr<DevToolsAnswerReader> reader);

    int commands_;
    int browserCommands_;
    int answers_;
    int browserAnswers_;
    int stopEvent_;
    ReaderHandOver handOver_;
    std::thread thread_;
};

}  // namespace kestova

/*
 * Carries JSON messages to a browser over one pipe and has its answers read from a second.
 * create() makes both pipes and an eventfd; start() moves the answer end into a reader, which goes
 * to the loop set beforehand or else to run() on thread_. send() writes directly on its caller's
 * thread, while run() uses no member but stopEvent_, which the destructor signals to end it.
 */
#include "webshell/DevToolsPipe.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace kestova {

Expected<std::unique_ptr<DevToolsPipe>, std::string> DevToolsPipe::create() {
    int commands[2];
    if (pipe2(commands, O_CLOEXEC) != 0) return Unexpected{std::string(std::strerror(errno))};
    int answers[2];
    if (pipe2(answers, O_CLOEXEC) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        close(commands[0]);
        close(commands[1]);
        return Unexpected{std::string(std::strerror(error))};
    }
    const int stopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopEvent < 0) {
        const int error = errno;
        for (int descriptor : {commands[0], commands[1], answers[0], answers[1]}) close(descriptor);
        return Unexpected{std::string(std::strerror(error))};
    }
    // Our writes never block the caller's thread.
    fcntl(commands[1], F_SETFL, fcntl(commands[1], F_GETFL) | O_NONBLOCK);
    return std::unique_ptr<DevToolsPipe>(new DevToolsPipe(commands[1], commands[0], answers[0], answers[1], stopEvent));
}

DevToolsPipe::DevToolsPipe(int commands, int browserCommands, int answers, int browserAnswers, int stopEvent)
    : commands_(commands),
      browserCommands_(browserCommands),
      answers_(answers),
      browserAnswers_(browserAnswers),
      stopEvent_(stopEvent) {}

DevToolsPipe::~DevToolsPipe() {
    // An eventfd takes an 8-byte count. run() never reads it back, so it stays readable and even a
    // poll() begun after this write returns at once.
    const std::uint64_t one = 1;
    (void)!write(stopEvent_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    closeBrowserEnds();
    // Closed only after the join, since run() polls stopEvent_; answers_ is already -1 if start()
    // ran.
    for (int descriptor : {commands_, answers_, stopEvent_}) {
        if (descriptor >= 0) close(descriptor);
    }
}

void DevToolsPipe::closeBrowserEnds() {
    for (int* descriptor : {&browserCommands_, &browserAnswers_}) {
        // The -1 left behind makes a second call, such as the destructor's, do nothing.
        if (*descriptor >= 0) close(std::exchange(*descriptor, -1));
    }
}

void DevToolsPipe::start(MessageHandler onMessage, ClosedHandler onClosed) {
    // The reader owns the descriptor from here on.
    auto reader = std::make_unique<DevToolsAnswerReader>(std::exchange(answers_, -1), std::move(onMessage),
                                                         std::move(onClosed));
    // A null result means the loop kept the reader, so no thread starts.
    if (auto handOver = std::exchange(handOver_, {})) reader = handOver(std::move(reader));
    if (reader) thread_ = std::thread([this, owned = std::move(reader)]() mutable { run(std::move(owned)); });
}

bool DevToolsPipe::send(const nlohmann::json& message) {
    std::string text = message.dump();
    text.push_back('\0');
    std::size_t written = 0;
    // A pipe may accept only part: if 4096 of 5000 bytes go, the next round offers the remaining
    // 904.
    while (written < text.size()) {
        const ssize_t got = write(commands_, text.data() + written, text.size() - written);
        if (got < 0 && errno == EINTR) continue;
        // A partial message would garble every later one: the pipe is done.
        if (got <= 0) return false;
        written += static_cast<std::size_t>(got);
    }
    return true;
}

void DevToolsPipe::run(std::unique_ptr<DevToolsAnswerReader> reader) {
    while (true) {
        pollfd watched[2] = {{stopEvent_, POLLIN, 0}, {reader->descriptor(), POLLIN, 0}};
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the answers, so pending input cannot delay a stop.
        if (watched[0].revents != 0) return;  // the owner is going: nobody to tell
        if (!reader->readAvailable()) return;
    }
}

}  // namespace kestova

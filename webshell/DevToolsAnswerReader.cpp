#include "webshell/DevToolsAnswerReader.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace kestova {

DevToolsAnswerReader::DevToolsAnswerReader(int answers, MessageHandler onMessage, ClosedHandler onClosed)
    : answers_(answers), onMessage_(std::move(onMessage)), onClosed_(std::move(onClosed)) {}

DevToolsAnswerReader::~DevToolsAnswerReader() {
    if (answers_ >= 0) close(answers_);
}

bool DevToolsAnswerReader::readAvailable() {
    if (answers_ < 0) return false;
    char buffer[16384];
    const ssize_t got = read(answers_, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) {
        finish();
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending_.find('\0')) != std::string::npos) {
        auto message = nlohmann::json::parse(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end),
                                             nullptr, /*allow_exceptions=*/false);
        pending_.erase(0, end + 1);
        if (message.is_discarded()) continue;  // one unreadable message, not the pipe
        if (onMessage_) onMessage_(std::move(message));
    }
    if (pending_.size() > kMaximumMessageBytes) {
        finish();
        return false;
    }
    return true;
}

void DevToolsAnswerReader::finish() {
    close(std::exchange(answers_, -1));
    pending_.clear();
    if (auto onClosed = std::move(onClosed_)) onClosed();
}

}  // namespace kestova

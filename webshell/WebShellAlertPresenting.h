#pragma once

#include <string>

namespace kestova {

// Shows a web shell launch failure to the user: a modal warning with the
// title, the message as its body and one "OK" button, after bringing the
// companion to the front. The desktop shell implements it with a message
// box; without a display there is no presenter and the log line is all.
//
// Thread contract: main queue only; returns once the user has dismissed it
// (modal) or at once when the presenter queues it.
class WebShellAlertPresenting {
public:
    virtual ~WebShellAlertPresenting() = default;

    virtual void presentWebShellAlert(const std::string& title, const std::string& message) = 0;
};

}  // namespace kestova

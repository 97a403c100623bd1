#pragma once

#include <string>

namespace kestova {

// What the application delegate asks of the application object: bring the
// companion to the front, end it, and show a warning.
//
// Thread contract: main queue only. terminate() returns at once; the
// application ends after the delegate's applicationWillTerminate() ran.
// showWarning() returns at once: the alert stays up until the user dismisses
// it, while the event loop goes on serving D-Bus calls, clicks and timers.
class ApplicationControlling {
public:
    virtual ~ApplicationControlling() = default;

    virtual void activate() = 0;
    virtual void terminate() = 0;
    virtual void showWarning(const std::string& text, const std::string& informativeText) = 0;
};

}  // namespace kestova

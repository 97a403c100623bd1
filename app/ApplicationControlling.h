#pragma once

#include <string>

namespace kestova {

// What the application delegate asks of the application object: bring the
// companion to the front, end it, and show a modal warning.
//
// Thread contract: main queue only. terminate() returns at once; the
// application ends after the delegate's applicationWillTerminate() ran.
// runModalWarning() returns once the user dismissed the alert.
class ApplicationControlling {
public:
    virtual ~ApplicationControlling() = default;

    virtual void activate() = 0;
    virtual void terminate() = 0;
    virtual void runModalWarning(const std::string& text, const std::string& informativeText) = 0;
};

}  // namespace kestova

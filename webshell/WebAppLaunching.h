#pragma once

namespace kestova {

// Opens the web application in the desktop web shell.
//
// Thread contract: called on the main queue only. launch() does not wait for
// the shell; its failures are reported to the user by the implementation.
class WebAppLaunching {
public:
    virtual ~WebAppLaunching() = default;

    // reloadStart: load the web app's start page afresh in a shell that is
    // already running.
    virtual void launch(bool reloadStart) = 0;
    // Ends every web shell this companion started; never fails.
    virtual void terminateAll() = 0;
};

}  // namespace kestova

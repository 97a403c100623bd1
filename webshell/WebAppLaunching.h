#pragma once

#include <optional>
#include <string>

namespace kestova {

// Opens the web app in the desktop web shell, and ends the shells when the
// companion quits. Implemented by ElectronWebShellLauncher; the permission
// flow, the tray's "Open App" and the application delegate hold it through
// this interface.
//
// Thread contract: main queue only. Neither call waits for a shell: launch()
// starts one and returns; failures are logged and shown to the user, never
// returned.
class WebAppLaunching {
public:
    virtual ~WebAppLaunching() = default;

    // Starts a web shell. reloadStart asks the shell to load the web app's
    // start page afresh (the permission flow's startup launch and "Open App");
    // false when the user merely reopens the companion. activationToken: the
    // desktop's token (XDG_ACTIVATION_TOKEN) that came with this very request,
    // already checked, for this launch only.
    virtual void launch(bool reloadStart, const std::optional<std::string>& activationToken) = 0;
    void launch(bool reloadStart) { launch(reloadStart, std::nullopt); }

    // Ends every web shell: those this object started and any other running
    // instance of the web shell's executable owned by this user.
    virtual void terminateAll() = 0;
};

}  // namespace kestova

#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <vector>

#include "app/ApplicationControlling.h"
#include "updater/SoftwareUpdater.h"

class QMessageBox;

namespace kestova {

// The application object's side of the delegate on Qt: bring the
// companion's windows forward, end the event loop, show alerts.
//
// Alerts are window-modal boxes opened without a nested event loop
// (QMessageBox::open), so D-Bus calls, tray clicks and timers are served
// while one is up. An alert whose texts equal one already showing raises
// that one instead of stacking a copy.
//
// Thread contract: main thread only. terminate() runs onWillTerminate (the
// delegate's applicationWillTerminate) from the event loop, then quits it;
// asking twice ends once.
class QtApplicationShell final : public QObject, public ApplicationControlling {
public:
    ~QtApplicationShell() override;

    std::function<void()> onWillTerminate;

    void activate() override;
    void terminate() override;
    void showWarning(const std::string& text, const std::string& informativeText) override;

    // An update check's outcome: an information box (a warning when the
    // check failed) with the title and message; a newer version adds a
    // button that opens its download page. Returns at once.
    void presentUpdateOutcome(const UpdateCheckOutcome& outcome);

    bool isTerminating() const { return terminating_; }

    // The alerts up now, oldest first.
    std::vector<QMessageBox*> openAlerts() const;

private:
    // Shows the box, or raises an open one with the same texts and drops
    // this one. True when the box was shown.
    bool openAlert(QMessageBox* box);

    bool terminating_ = false;
    std::vector<QPointer<QMessageBox>> alerts_;
};

}  // namespace kestova

#pragma once

#include <QObject>
#include <functional>

#include "app/ApplicationControlling.h"
#include "updater/SoftwareUpdater.h"

namespace kestova {

// The application object's side of the delegate on Qt: bring the
// companion's windows forward, end the event loop, show a modal warning.
//
// Thread contract: main thread only. terminate() runs onWillTerminate (the
// delegate's applicationWillTerminate) from the event loop, then quits it;
// asking twice ends once.
class QtApplicationShell final : public QObject, public ApplicationControlling {
public:
    std::function<void()> onWillTerminate;

    void activate() override;
    void terminate() override;
    void runModalWarning(const std::string& text, const std::string& informativeText) override;

    // An update check's outcome: an information box (a warning when the
    // check failed) with the title and message; a newer version adds a
    // button that opens its download page. Modal; returns once dismissed.
    void presentUpdateOutcome(const UpdateCheckOutcome& outcome);

    bool isTerminating() const { return terminating_; }

private:
    bool terminating_ = false;
};

}  // namespace kestova

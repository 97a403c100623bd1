#include "app/HeadlessCompanion.h"

#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>

#include "app/CompanionRuntime.h"
#include "core/Log.h"
#include "core/Scheduler.h"
#include "permissions/MicrophonePermissionService.h"
#include "permissions/PermissionSnapshotBuilder.h"
#include "permissions/SecureConnectionPermissionService.h"
#include "permissions/SystemAudioPermissionService.h"

namespace kestova {

namespace {

// Without a window, the log says once what the permissions window would
// have asked for.
void logPermissionRows(const Bundle& bundle, const std::shared_ptr<TaskQueue>& mainQueue) {
    auto& scheduler = SystemScheduler::shared();
    MicrophonePermissionService microphone(mainQueue, scheduler);
    SystemAudioPermissionService systemAudio(mainQueue, scheduler);
    SecureConnectionPermissionService secureConnection(mainQueue, scheduler, bundle);
    const int microphoneStatus = microphone.authorizationStatus();
    const auto systemAudioState = systemAudio.authorizationState();
    const bool secureReady = secureConnection.isGranted();
    const bool insecure = secureConnection.isBypassed();
    const auto snapshot = PermissionSnapshotBuilder(bundle)
                              .buildSnapshot(microphoneStatus, systemAudioState, PermissionFlowState{}, secureReady, insecure);
    for (const auto& row : snapshot.rows) logLine("MacCompanionMenuBarApp: permission " + describeForLog(row));
}

}  // namespace

int runHeadlessCompanion(const Bundle& bundle) {
    // Every thread made from here on inherits this mask, so the signals reach
    // only the sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A closed terminal ends the companion as cleanly as a stop request.
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::mutex mutex;
    std::optional<std::string> startupFailure;  // or the lost secure connection's message
    {
        // Nothing here draws or waits on it, so it borrows a pool thread;
        // this thread only waits for the signals.
        auto mainQueue = SystemScheduler::shared().makeStrand("main");
        logPermissionRows(bundle, mainQueue);
        CompanionRuntime::Options options;
        options.bundleDirectory = bundle.directory();
        options.mainQueue = mainQueue;
        auto runtime = CompanionRuntime::create(std::move(options), SystemScheduler::shared());
        runtime->onStartupFailure = [&](const RuntimeStartFailure& failure) {
            {
                std::lock_guard lock(mutex);
                startupFailure = failure.description;
            }
            kill(getpid(), SIGUSR1);
        };
        // Without a window to guide the user, a lost secure connection ends
        // the process like a failed start, so a supervisor can start it again.
        runtime->onSecureLocalFailure = [&](const std::string& message) {
            logLine("MacCompanionMenuBarApp: secure local connection lost: " + message);
            {
                std::lock_guard lock(mutex);
                startupFailure = message;
            }
            kill(getpid(), SIGUSR1);
        };
        runtime->onPermissionsRevoked = [](const CompanionPermissionsRevoked& revoked) {
            logLine(std::string("MacCompanionMenuBarApp: permissions revoked during a recording. micMissing=") +
                    (revoked.micMissing ? "true" : "false") +
                    " systemAudioMissing=" + (revoked.systemAudioMissing ? "true" : "false"));
        };
        runtime->start(/*interactiveTrust=*/false);

        int received = 0;
        sigwait(&signals, &received);
        runtime->stop();
        runtime->waitUntilIdle();
        logLine("MacCompanionMenuBarApp: stopped");
    }
    std::lock_guard lock(mutex);
    if (startupFailure) {
        std::cerr << *startupFailure << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace kestova

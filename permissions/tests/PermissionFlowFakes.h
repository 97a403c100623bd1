#pragma once

// Fakes of the permission flow's collaborators. They honour their
// interfaces' contracts: completions and the runtime's reports are delivered
// later as tasks on the main queue, never inside the request. The services count questions asked on the
// main queue, where the real ones would block the window.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "permissions/AppRelaunching.h"
#include "platform/ApplicationActivationObserving.h"
#include "permissions/RuntimeControlling.h"
#include "core/TaskQueue.h"
#include "menubar/StatusBarPresenting.h"
#include "permissions/MicrophonePermissionServing.h"
#include "permissions/PermissionFlowAlertPresenting.h"
#include "permissions/PermissionsPopupControlling.h"
#include "permissions/SecureConnectionPermissionServing.h"
#include "permissions/SystemAudioPermissionServing.h"
#include "permissions/SystemSettingsOpening.h"
#include "webshell/WebAppLaunching.h"

namespace kestova::testing {

class FakeRuntime final : public RuntimeControlling {
public:
    explicit FakeRuntime(std::shared_ptr<TaskQueue> mainQueue) : mainQueue_(std::move(mainQueue)) {}

    void start(bool interactiveTrust) override {
        ++startCount;
        lastInteractiveTrust = interactiveTrust;
    }
    void stop() override { ++stopCount; }

    // What the runtime reports, delivered as tasks on the main queue.
    void reportRecordingState(bool isRecording) { deliver(onRecordingStateChanged, isRecording); }
    void reportPermissionsRevoked(const CompanionPermissionsRevoked& revoked) { deliver(onPermissionsRevoked, revoked); }
    void reportStartupFailure(const RuntimeStartFailure& failure) { deliver(onStartupFailure, failure); }
    void reportSecureLocalFailure(const std::string& message) { deliver(onSecureLocalFailure, message); }
    void reportMicrophoneWarning(MicrophoneWarning warning) { deliver(onMicrophoneWarningChanged, warning); }
    void reportStarted(const std::optional<std::string>& notice) { deliver(onStarted, notice); }

    int startCount = 0;
    int stopCount = 0;
    // Empty until the first start, so a test can tell "never started" from "started with false".
    // Later starts overwrite it.
    std::optional<bool> lastInteractiveTrust;

private:
    // Report is taken by value because the task outlives the caller's argument. The callback is
    // copied too, so the task calls the handler that was set when the report was made, even if the
    // member is reassigned before the queue runs. With no handler set at that moment the report is
    // dropped, not kept for a later one.
    template <class Callback, class Report>
    void deliver(const Callback& callback, Report report) {
        if (!callback) return;
        mainQueue_->async([callback, report = std::move(report)] { callback(report); });
    }

    std::shared_ptr<TaskQueue> mainQueue_;
};

class FakeMicrophoneService final : public MicrophonePermissionServing {
public:
    explicit FakeMicrophoneService(std::shared_ptr<TaskQueue> mainQueue) : mainQueue_(std::move(mainQueue)) {}

    int authorizationStatus() override {
        if (TaskQueue::isMainQueueCurrent()) ++askedOnMainQueue;
        return status;
    }
    MicrophoneWarning deviceWarning() override {
        if (TaskQueue::isMainQueueCurrent()) ++askedOnMainQueue;
        return warning;
    }
    void watchDeviceWarning(std::function<void(MicrophoneWarning)> onChanged) override {
        ++watchCount;
        onDeviceWarning_ = std::move(onChanged);
    }
    // The watch saw the default input change, reported on the main queue.
    void reportDeviceWarning(MicrophoneWarning newWarning) {
        warning = newWarning;
        if (onDeviceWarning_) mainQueue_->async([callback = onDeviceWarning_, newWarning] { callback(newWarning); });
    }
    int watchCount = 0;
    void requestAccess(std::function<void()> completion) override { pending_.push_back(std::move(completion)); }

    // The user answered the prompt: the status changes and the completion
    // arrives on the main queue.
    void answerRequest(int newStatus) {
        // The status is set before any completion is queued, so a completion that asks again reads
        // the new value. One answer serves every waiting request: with two pending, two tasks are
        // queued and the count drops to 0.
        status = newStatus;
        for (auto& completion : pending_) mainQueue_->async(std::move(completion));
        pending_.clear();
    }
    std::size_t pendingRequests() const { return pending_.size(); }

    int status = 3;
    MicrophoneWarning warning = MicrophoneWarning::none;
    int askedOnMainQueue = 0;

private:
    std::shared_ptr<TaskQueue> mainQueue_;
    std::vector<std::function<void()>> pending_;
    std::function<void(MicrophoneWarning)> onDeviceWarning_;
};

// Unlike the microphone fake, an answer here reaches one request at a time and leaves the state
// field alone. A test that wants later authorizationState calls to agree with the answer must set
// state itself.
class FakeSystemAudioService final : public SystemAudioPermissionServing {
public:
    using Completion = std::function<void(std::optional<SystemAudioAuthorizationState>)>;
    explicit FakeSystemAudioService(std::shared_ptr<TaskQueue> mainQueue) : mainQueue_(std::move(mainQueue)) {}

    SystemAudioAuthorizationState authorizationState() override {
        if (TaskQueue::isMainQueueCurrent()) ++askedOnMainQueue;
        return state;
    }
    void requestAccess(Completion completion) override { pending_.push_back(std::move(completion)); }
    bool fallbackProbeGranted() override {
        if (TaskQueue::isMainQueueCurrent()) ++askedOnMainQueue;
        ++probeCount;
        // Whatever happens elsewhere while the probe captures.
        if (auto meanwhile = std::exchange(duringNextProbe, nullptr)) meanwhile();
        return probeGranted;
    }

    // Completes the oldest pending request on the main queue.
    void answerRequest(std::optional<SystemAudioAuthorizationState> answer) {
        // Answering with nothing pending does nothing. With two requests waiting, the first call
        // completes the earlier one and leaves pendingRequests at 1; the second needs its own call
        // and may get a different answer, including an empty one.
        if (pending_.empty()) return;
        auto completion = std::move(pending_.front());
        pending_.erase(pending_.begin());
        mainQueue_->async([completion = std::move(completion), answer] { completion(answer); });
    }
    std::size_t pendingRequests() const { return pending_.size(); }

    SystemAudioAuthorizationState state = SystemAudioAuthorizationState::granted;
    bool probeGranted = true;
    std::function<void()> duringNextProbe;
    int probeCount = 0;
    int askedOnMainQueue = 0;

private:
    std::shared_ptr<TaskQueue> mainQueue_;
    std::vector<Completion> pending_;
};

class FakeSecureConnectionService final : public SecureConnectionPermissionServing {
public:
    explicit FakeSecureConnectionService(std::shared_ptr<TaskQueue> mainQueue) : mainQueue_(std::move(mainQueue)) {}

    bool isGranted() override {
        if (TaskQueue::isMainQueueCurrent()) ++askedOnMainQueue;
        return granted;
    }
    bool isBypassed() override {
        if (TaskQueue::isMainQueueCurrent()) ++askedOnMainQueue;
        return bypassed;
    }
    void requestAccess(std::function<void()> completion) override { pending_.push_back(std::move(completion)); }

    void finishSetup(bool nowGranted) {
        // Granted changes at once, while the completions wait for the queue, so a question asked
        // in between already sees the new value. With no request pending this still changes the
        // permission, just without notifying anyone. The bypassed flag is independent and stays as
        // the test left it.
        granted = nowGranted;
        for (auto& completion : pending_) mainQueue_->async(std::move(completion));
        pending_.clear();
    }
    std::size_t pendingRequests() const { return pending_.size(); }

    bool granted = true;
    bool bypassed = false;
    int askedOnMainQueue = 0;

private:
    std::shared_ptr<TaskQueue> mainQueue_;
    std::vector<std::function<void()>> pending_;
};

class FakeSettingsOpener final : public SystemSettingsOpening {
public:
    void openMicrophoneSettings() override { ++microphoneOpens; }
    void openSystemAudioSettings() override { ++systemAudioOpens; }

    int microphoneOpens = 0;
    int systemAudioOpens = 0;
};

// Visibility follows show and hide alone. Pressing a button doesn't change it, so a popup that
// disappears after pressClose proves that the flow's handler called hide.
class FakePopup final : public PermissionsPopupControlling {
public:
    void show() override {
        ++showCount;
        visible = true;
    }
    void update(const PermissionSnapshot& snapshot) override {
        ++updateCount;
        latest = snapshot;
    }
    void hide() override {
        ++hideCount;
        visible = false;
    }

    // What the window's buttons do.
    void tap(PermissionKind kind) {
        // An unset handler makes the press a no-op instead of throwing std::bad_function_call; the
        // same guard protects the other buttons.
        if (onPermissionButtonTapped) onPermissionButtonTapped(kind);
    }
    void pressContinue() {
        if (onContinueRequested) onContinueRequested();
    }
    void pressClose() {
        if (onCloseRequested) onCloseRequested();
    }

    int showCount = 0;
    int hideCount = 0;
    int updateCount = 0;
    bool visible = false;
    // Keeps the last snapshot even after hide. Before the first update it is default-constructed,
    // so check updateCount before relying on it.
    PermissionSnapshot latest;
};

class FakeStatusBar final : public StatusBarPresenting {
public:
    void install() override { ++installCount; }
    void update(bool permissionsReady, bool isRecording) override {
        ready = permissionsReady;
        recording = isRecording;
        ++updateCount;
    }
    void showMicrophoneWarning(MicrophoneWarning warning) override { microphoneWarnings.push_back(warning); }
    void choosePermissionsMenuItem() {
        if (onSettingsPermissionsTapped) onSettingsPermissionsTapped();
    }

    int installCount = 0;
    int updateCount = 0;
    std::optional<bool> ready;
    std::optional<bool> recording;
    std::vector<MicrophoneWarning> microphoneWarnings;
};

class FakeAlertPresenter final : public PermissionFlowAlertPresenting {
public:
    void presentStartupFailure(const std::string& message) override { messages.push_back(message); }
    std::vector<std::string> messages;
};

class FakeApplication final : public ApplicationActivationObserving {
public:
    bool isActive() const override { return active; }
    ObserverId addObserver(std::function<void()> onBecameActive, std::function<void()> onResignedActive) override {
        // Ids start at 1 and are not reused after removal. The map is ordered by id, so observers
        // are notified in the order they registered.
        observers[++lastId] = {std::move(onBecameActive), std::move(onResignedActive)};
        return lastId;
    }
    void removeObserver(ObserverId id) override { observers.erase(id); }

    // Focus changes; observers run on the main queue as they would on Qt's.
    void becomeActive(TaskQueue& mainQueue) {
        // The flag flips immediately but observers hear of it only when the task runs, so isActive
        // can be ahead of the notifications. The task reads the observer map at that later moment:
        // one removed in the meantime is skipped and one added is called. It captures this, so the
        // fake must outlive the queued task.
        active = true;
        mainQueue.async([this] {
            for (auto& [id, observer] : observers) observer.first();
        });
    }
    void resignActive(TaskQueue& mainQueue) {
        active = false;
        mainQueue.async([this] {
            for (auto& [id, observer] : observers) observer.second();
        });
    }

    bool active = true;
    ObserverId lastId = 0;
    std::map<ObserverId, std::pair<std::function<void()>, std::function<void()>>> observers;
};

class FakeRelauncher final : public AppRelaunching {
public:
    // Only records the directory; the process keeps running, so code after the call still executes
    // in a test.
    void relaunch(const std::filesystem::path& bundleDirectory) override { relaunches.push_back(bundleDirectory); }
    std::vector<std::filesystem::path> relaunches;
};

class FakeWebAppLauncher final : public WebAppLaunching {
public:
    using WebAppLaunching::launch;
    // Keeps just the reload flag, one entry per launch in call order, so the size of the list is
    // the launch count. The optional string is ignored and can't be checked here.
    void launch(bool reloadStart, const std::optional<std::string>&) override { launches.push_back(reloadStart); }
    void terminateAll() override { ++terminations; }
    std::vector<bool> launches;
    int terminations = 0;
};

}  // namespace kestova::testing

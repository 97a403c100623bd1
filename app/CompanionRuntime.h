#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "permissions/RuntimeControlling.h"
#include "core/Scheduler.h"
#include "localhost/LocalhostToolPaths.h"

namespace kestova {

class AudioSampleSource;
class LocalControlServer;
class LocalWebSocketAudioServer;

// Does the companion's job: at every start it reads the configuration
// afresh, prepares the localhost TLS identity, builds the mixed capture
// pipeline and starts the control server and the audio WebSocket server;
// a stop, or a lost secure local connection, drops all of it. Start, stop
// and failure handling run on "MacCompanionMenuBarApp.Runtime"; every
// callback is handed to the main queue (RuntimeControlling's contract).
class CompanionRuntime final : public RuntimeControlling, public std::enable_shared_from_this<CompanionRuntime> {
public:
    struct Options {
        std::filesystem::path bundleDirectory;
        std::uint16_t webSocketPort = 17777;
        std::uint16_t controlPort = 17778;
        LocalhostToolPaths tools;
        // Where every callback is invoked: the main thread's queue. Without
        // one, nothing is reported.
        std::shared_ptr<TaskQueue> mainQueue;
    };

    // The scheduler must run real sockets (the system scheduler) and outlive
    // the runtime.
    static std::shared_ptr<CompanionRuntime> create(Options options, Scheduler& scheduler);
    ~CompanionRuntime() override;

    void start(bool interactiveTrust) override;
    void stop() override;
    void handleSecureLocalFailure(const std::string& message);

    // Waits until every start, stop and failure posted so far has run: the
    // last wait at quit, after the event loop has returned, so it may block
    // the main queue's thread.
    void waitUntilIdle();
    bool isRunning() const { return running_.load(); }
    // The ports the servers bound (useful when asked for port 0); 0 when stopped.
    std::uint16_t boundWebSocketPort() const { return boundWebSocketPort_.load(); }
    std::uint16_t boundControlPort() const { return boundControlPort_.load(); }

private:
    CompanionRuntime(Options options, Scheduler& scheduler);
    void startOnQueue(bool interactiveTrust);
    void stopServers();
    void reportRecordingState(bool active);
    // Any thread.
    void reportMicrophoneWarning(MicrophoneWarning warning);
    // Runs the report on the main queue while the runtime lives.
    void reportOnMainQueue(std::function<void(CompanionRuntime&)> report);
    void fail(const std::string& logPrefix, const std::string& printed, RuntimeStartFailure failure);

    const Options options_;
    Scheduler& scheduler_;
    std::shared_ptr<TaskQueue> queue_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint16_t> boundWebSocketPort_{0};
    std::atomic<std::uint16_t> boundControlPort_{0};

    // Queue only.
    std::shared_ptr<AudioSampleSource> audioPipeline_;
    std::shared_ptr<LocalWebSocketAudioServer> server_;
    std::shared_ptr<LocalControlServer> controlServer_;
    bool secureLocalFailureHandled_ = false;
};

}  // namespace kestova

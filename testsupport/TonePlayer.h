#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace kestova::testing {

// Plays an endless sine tone into one sink of an audio server, for servers
// without a tone generator of their own (PipeWire's pulse server), or bursts
// of it at a steady period of the sink's clock. Runs on a thread of its own;
// when the server goes away it tries again every 100 ms until it is back or
// the player is destroyed. The destructor returns within about one buffer
// (50 ms; 250 ms for bursts) plus a connection attempt.
class TonePlayer {
public:
    // The tone for `length` at the start of every `period`, silence between.
    struct Bursts {
        std::chrono::milliseconds length;
        std::chrono::milliseconds period;
        double level = 0.5;  // of full scale
    };

    TonePlayer(std::string serverAddress, std::string sink, double hz, std::optional<Bursts> bursts = std::nullopt);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

private:
    void run();

    const std::string serverAddress_;
    const std::string sink_;
    const double hz_;
    const std::optional<Bursts> bursts_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kestova::testing

#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace kestova::testing {

// Plays an endless sine tone into one sink of an audio server, for servers
// without a tone generator of their own (PipeWire's pulse server). Runs on a
// thread of its own; when the server goes away it tries again every 100 ms
// until it is back or the player is destroyed. The destructor returns within
// about one buffer (50 ms) plus a connection attempt.
class TonePlayer {
public:
    TonePlayer(std::string serverAddress, std::string sink, double hz);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

private:
    void run();

    const std::string serverAddress_;
    const std::string sink_;
    const double hz_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kestova::testing

#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/Clock.h"
#include "core/TaskQueue.h"

namespace kestova {

// Where components get their clock and their queues. Production code uses
// SystemScheduler::shared(); tests hand in a VirtualScheduler so that delays,
// timeouts and intervals run on virtual time.
class Scheduler {
public:
    enum class QualityOfService { userInitiated, utility };

    virtual ~Scheduler() = default;

    virtual Clock& clock() = 0;
    // A serial queue with a thread of its own: for servers and for work that
    // blocks (audio server calls, child processes, waits on other queues).
    virtual std::shared_ptr<TaskQueue> makeSerialQueue(std::string label) = 0;
    // A serial queue that borrows a thread of a small shared pool: for state
    // that owns no socket and whose tasks neither block nor wait on a strand.
    virtual std::shared_ptr<TaskQueue> makeStrand(std::string label) = 0;
    // A strand of the audio data path's own one-thread pool, whose thread
    // also serves the audio server connection. Audio moves from the server
    // through these strands (conversion, then the mix) without a thread
    // wake-up per chunk. Their tasks never wait: no audio-server call (the
    // thread that would answer it is theirs), no sync onto another queue.
    virtual std::shared_ptr<TaskQueue> makeAudioStrand(std::string label) = 0;
    // Up to `width` tasks side by side, on threads that start with the first task.
    virtual std::shared_ptr<TaskQueue> makeConcurrentQueue(std::string label, std::size_t width) = 0;
    virtual TaskQueue& globalQueue(QualityOfService quality) = 0;
};

class SystemScheduler final : public Scheduler {
public:
    Clock& clock() override;
    std::shared_ptr<TaskQueue> makeSerialQueue(std::string label) override;
    std::shared_ptr<TaskQueue> makeStrand(std::string label) override;
    std::shared_ptr<TaskQueue> makeAudioStrand(std::string label) override;
    std::shared_ptr<TaskQueue> makeConcurrentQueue(std::string label, std::size_t width) override;
    TaskQueue& globalQueue(QualityOfService quality) override;

    static SystemScheduler& shared();
};

}  // namespace kestova

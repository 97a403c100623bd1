#pragma once

#include <memory>
#include <string>

#include "capture/AudioSampleSource.h"
#include "core/Scheduler.h"
#include "core/TaskQueue.h"

namespace kestova {

// The queues a mixed capture hands its blocking work to: the sources'
// start() calls, the device monitor's start and stop, the retired
// microphones' stop. A full start waits behind earlier full starts on the
// serial start queues (the system audio and the monitor on the source start
// queue, the microphone on its own start queue where it has one, else on
// ours); a recovery starts both sources at once, side by side, on the
// replacement queue.
//
// Made, used and destroyed on its owner's queue, which may be an audio
// strand. Every queue is made at construction, and every post goes through
// a launch strand on the shared strand pool, since a post to a queue with
// threads of its own may start a thread, which the audio thread never does.
// Posts keep their order. Destruction returns at once: the queues, which may
// be blocked for seconds in a source's start(), are joined on the utility
// global queue, once the posts still pending have been made.
class CaptureStartQueues {
public:
    enum class Kind { sourceStart, replacementStart };

    CaptureStartQueues(Scheduler& scheduler, const std::string& labelPrefix);
    ~CaptureStartQueues();

    CaptureStartQueues(const CaptureStartQueues&) = delete;
    CaptureStartQueues& operator=(const CaptureStartQueues&) = delete;

    // The device monitor's start or stop, in order with the full starts.
    void runDeviceMonitorTask(Task task);
    void runSystemAudioStart(Kind kind, Task task);
    void runMicrophoneStart(Kind kind, const AudioSampleSource& microphone, Task task);
    // Stops a microphone that has been replaced, one after another; the task
    // keeps it alive until its stop has run.
    void retire(std::shared_ptr<AudioSampleSource> microphone);

private:
    void launch(std::shared_ptr<TaskQueue> target, Task task);

    Scheduler& scheduler_;
    std::shared_ptr<TaskQueue> launchQueue_;
    std::shared_ptr<TaskQueue> sourceStartQueue_;
    std::shared_ptr<TaskQueue> micStartQueue_;
    std::shared_ptr<TaskQueue> replacementStartQueue_;
    std::shared_ptr<TaskQueue> retiredMicQueue_;
};

}  // namespace kestova

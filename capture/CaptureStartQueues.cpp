#include "capture/CaptureStartQueues.h"

#include <utility>

namespace kestova {

CaptureStartQueues::CaptureStartQueues(Scheduler& scheduler, const std::string& labelPrefix)
    : scheduler_(scheduler),
      launchQueue_(scheduler.makeStrand(labelPrefix + ".Launch")),
      sourceStartQueue_(scheduler.makeSerialQueue(labelPrefix + ".SourceStart")),
      micStartQueue_(scheduler.makeSerialQueue(labelPrefix + ".MicrophoneStart")),
      // A replacement's microphone and system audio start side by side.
      replacementStartQueue_(scheduler.makeConcurrentQueue(labelPrefix + ".ReplacementStart", 2)),
      // Retired microphones stop one after another: a stop cancels the
      // start in progress and closes the stream, and there is one a recording.
      retiredMicQueue_(scheduler.makeConcurrentQueue(labelPrefix + ".RetiredMic", 1)) {}

CaptureStartQueues::~CaptureStartQueues() {
    // A start queue may be blocked for seconds in a source's start(), or wait
    // on the queue this destructor may be running on: join them elsewhere.
    // Pending launches hold start queues too: they run first, so that no
    // start queue is released on the strand pool's thread.
    scheduler_.globalQueue(Scheduler::QualityOfService::utility)
        .async([launch = std::move(launchQueue_), sourceStart = std::move(sourceStartQueue_),
                micStart = std::move(micStartQueue_), replacementStart = std::move(replacementStartQueue_),
                retiredMic = std::move(retiredMicQueue_)] { launch->sync([] {}); });
}

void CaptureStartQueues::runDeviceMonitorTask(Task task) { launch(sourceStartQueue_, std::move(task)); }

void CaptureStartQueues::runSystemAudioStart(Kind kind, Task task) {
    launch(kind == Kind::replacementStart ? replacementStartQueue_ : sourceStartQueue_, std::move(task));
}

void CaptureStartQueues::runMicrophoneStart(Kind kind, const AudioSampleSource& microphone, Task task) {
    if (kind == Kind::replacementStart) return launch(replacementStartQueue_, std::move(task));
    // The microphone's own start queue keeps its starts in order with each
    // other and with nothing else; ours only for a source without one.
    auto own = microphone.startQueue();
    launch(own ? std::move(own) : micStartQueue_, std::move(task));
}

void CaptureStartQueues::retire(std::shared_ptr<AudioSampleSource> microphone) {
    launch(retiredMicQueue_, [microphone = std::move(microphone)] { microphone->stop(); });
}

void CaptureStartQueues::launch(std::shared_ptr<TaskQueue> target, Task task) {
    launchQueue_->async([target = std::move(target), task = std::move(task)]() mutable {
        target->async(std::move(task));
    });
}

}  // namespace kestova

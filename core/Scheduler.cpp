/*
 * Maps each kind of queue a component can ask for to a concrete class. The make functions build a
 * new queue per call and hand it to the caller, while the two global queues and the shared
 * scheduler are created once per process.
 */
#include "core/Scheduler.h"

#include "core/ConcurrentTaskQueue.h"
#include "core/SerialTaskQueue.h"
#include "core/StrandTaskQueue.h"

namespace kestova {

Clock& SystemScheduler::clock() {
    return SystemClock::shared();
}

std::shared_ptr<TaskQueue> SystemScheduler::makeSerialQueue(std::string label) {
    return std::make_shared<SerialTaskQueue>(std::move(label));
}

std::shared_ptr<TaskQueue> SystemScheduler::makeStrand(std::string label) {
    return std::make_shared<StrandTaskQueue>(std::move(label), StrandTaskQueue::sharedPool());
}

std::shared_ptr<TaskQueue> SystemScheduler::makeAudioStrand(std::string label) {
    return std::make_shared<StrandTaskQueue>(std::move(label), StrandTaskQueue::audioPool(),
                                             StrandTaskQueue::InPlaceSync::never);
}

std::shared_ptr<TaskQueue> SystemScheduler::makeConcurrentQueue(std::string label, std::size_t width) {
    return std::make_shared<ConcurrentTaskQueue>(std::move(label), width);
}

TaskQueue& SystemScheduler::globalQueue(QualityOfService quality) {
    // Process-wide and never destroyed: tasks may still be posted during exit.
    // Two: a pairing's backend call and the permission probes may overlap;
    // nothing else runs there.
    static auto* userInitiated = new ConcurrentTaskQueue("global.userInitiated", 2);
    static auto* utility = new ConcurrentTaskQueue("global.utility", 2);
    // Both queues exist after the first call, whichever quality it asked for; a value other than
    // userInitiated gets utility.
    return quality == QualityOfService::userInitiated ? *userInitiated : *utility;
}

SystemScheduler& SystemScheduler::shared() {
    // Built on first use; C++ makes this initialization thread-safe.
    static SystemScheduler scheduler;
    return scheduler;
}

}  // namespace kestova

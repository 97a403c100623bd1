/*
 * Returns freed heap memory to the system after a burst of connections. connectionsChanged()
 * remembers the peak, and a fall to the idle level schedules one delayed release on the queue.
 */
#include "platform/BurstMemoryRelease.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

#include "core/QueueCheck.h"
#include "core/WeakCallback.h"

namespace kestova {

void releaseFreedMemory() {
    ::malloc_trim(0);
}

void limitHeapArenas() {
    ::mallopt(M_ARENA_MAX, 2);
}

// Instances need a shared owner because the delayed callback is built from weak_from_this().
std::shared_ptr<BurstMemoryRelease> BurstMemoryRelease::create(std::shared_ptr<TaskQueue> queue,
                                                               std::size_t idleConnections,
                                                               std::function<void()> release) {
    return std::shared_ptr<BurstMemoryRelease>(
        new BurstMemoryRelease(std::move(queue), idleConnections, std::move(release)));
}

BurstMemoryRelease::BurstMemoryRelease(std::shared_ptr<TaskQueue> queue, std::size_t idleConnections,
                                       std::function<void()> release)
    : queue_(std::move(queue)), idleConnections_(idleConnections), release_(std::move(release)) {}

void BurstMemoryRelease::connectionsChanged(std::size_t open) {
    KESTOVA_DCHECK_ON_QUEUE(queue_);
    open_ = open;
    peak_ = std::max(peak_, open);
    // With 2 idle connections allowed, a burst that falls to 3 still waits; at 2 it schedules the
    // release, and further changes add no second one.
    if (scheduled_ || peak_ < kBurstConnections || open > idleConnections_) return;
    scheduled_ = true;
    queue_->asyncAfter(kSettleTime, weakCallback(weak_from_this(), [](BurstMemoryRelease& self) {
                           KESTOVA_DCHECK_ON_QUEUE(self.queue_);
                           self.scheduled_ = false;
                           // A new burst that began meanwhile gets its own release.
                           self.peak_ = self.open_;
                           // Connections may have risen during the wait, and then nothing is
                           // released this time.
                           if (self.open_ <= self.idleConnections_) self.release_();
                       }));
}

}  // namespace kestova

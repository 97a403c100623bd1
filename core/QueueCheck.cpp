/*
 * Backs the queue checks with a per-thread count of blocking allowances and two failure paths that
 * print the place and the running queue to stderr, then abort.
 */
#include "core/QueueCheck.h"

#include <cstdio>
#include <cstdlib>

namespace kestova {

namespace {
// A count rather than a flag, so nested allowances end only with the outermost. It is per thread,
// so an allowance must be destroyed on the thread that created it.
thread_local int mainQueueBlockingAllowances = 0;
}  // namespace

AllowBlockingOnMainQueue::AllowBlockingOnMainQueue() { ++mainQueueBlockingAllowances; }

AllowBlockingOnMainQueue::~AllowBlockingOnMainQueue() { --mainQueueBlockingAllowances; }

}  // namespace kestova

namespace kestova::detail {

bool isMainQueueBlockingAllowed() { return mainQueueBlockingAllowances > 0; }

void failMainQueueCheck(std::string_view what, const char* file, int line) {
    const TaskQueue* running = TaskQueue::current();
    std::fprintf(stderr, "%s:%d: main queue check failed: %.*s on the main queue (%s)\n", file, line,
                 static_cast<int>(what.size()), what.data(), running ? running->label().c_str() : "no queue");
    // abort() need not flush stdio buffers, so the message goes out first.
    std::fflush(stderr);
    std::abort();
}

void failQueueCheck(const TaskQueue* expected, const char* expression, const char* file, int line) {
    const TaskQueue* running = TaskQueue::current();
    std::fprintf(stderr, "%s:%d: queue check failed: not on %s (%s); running on %s\n", file, line, expression,
                 expected ? expected->label().c_str() : "a null queue",
                 running ? running->label().c_str() : "no queue");
    std::fflush(stderr);
    std::abort();
}

}  // namespace kestova::detail

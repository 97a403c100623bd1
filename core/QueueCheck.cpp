#include "core/QueueCheck.h"

#include <cstdio>
#include <cstdlib>

namespace kestova::detail {

void failQueueCheck(const TaskQueue* expected, const char* expression, const char* file, int line) {
    const TaskQueue* running = TaskQueue::current();
    std::fprintf(stderr, "%s:%d: queue check failed: not on %s (%s); running on %s\n", file, line, expression,
                 expected ? expected->label().c_str() : "a null queue",
                 running ? running->label().c_str() : "no queue");
    std::fflush(stderr);
    std::abort();
}

}  // namespace kestova::detail

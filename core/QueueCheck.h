#pragma once

#include <memory>

#include "core/TaskQueue.h"

// KESTOVA_DCHECK_ON_QUEUE(queue) states that the calling code runs on `queue`
// (a TaskQueue, a pointer or a shared_ptr to one): the first line of every
// method that touches state owned by that queue. Debug and sanitizer builds
// (KESTOVA_DCHECK_IS_ON, set by the build) abort with the place and the queue
// that runs instead; other builds compile the check but never evaluate it.

namespace kestova::detail {

inline const TaskQueue* checkedQueue(const TaskQueue& queue) { return &queue; }
inline const TaskQueue* checkedQueue(const TaskQueue* queue) { return queue; }
template <class Queue>
const TaskQueue* checkedQueue(const std::shared_ptr<Queue>& queue) {
    return queue.get();
}

[[noreturn]] void failQueueCheck(const TaskQueue* expected, const char* expression, const char* file, int line);

inline void checkOnQueue(const TaskQueue* expected, const char* expression, const char* file, int line) {
    if (!expected || !expected->isCurrent()) failQueueCheck(expected, expression, file, line);
}

}  // namespace kestova::detail

namespace kestova {
#if defined(KESTOVA_DCHECK_IS_ON)
inline constexpr bool kDchecksEnabled = true;
#else
inline constexpr bool kDchecksEnabled = false;
#endif
}  // namespace kestova

#if defined(KESTOVA_DCHECK_IS_ON)
#define KESTOVA_DCHECK_ON_QUEUE(queue) \
    ::kestova::detail::checkOnQueue(::kestova::detail::checkedQueue(queue), #queue, __FILE__, __LINE__)
#else
// Unevaluated, so the expression still has to compile.
#define KESTOVA_DCHECK_ON_QUEUE(queue) static_cast<void>(sizeof(::kestova::detail::checkedQueue(queue)))
#endif

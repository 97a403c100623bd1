#pragma once

#include <memory>
#include <string_view>

#include "core/TaskQueue.h"

// KESTOVA_DCHECK_ON_QUEUE(queue) states that the calling code runs on `queue`
// (a TaskQueue, a pointer or a shared_ptr to one): the first line of every
// method that touches state owned by that queue. Debug and sanitizer builds
// (KESTOVA_DCHECK_IS_ON, set by the build) abort with the place and the queue
// that runs instead; other builds compile the check but never evaluate it.
//
// KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE(what) states that the calling code may
// block (a child process, a new audio-server connection, a wait for another
// queue), so it must not run on the main queue (TaskQueue::
// isMainQueueCurrent()), whose thread draws the windows. `what` names the
// blocking work in the message. Checked and compiled out like the above.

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

bool isMainQueueBlockingAllowed();

inline bool wouldBlockMainQueue() { return TaskQueue::isMainQueueCurrent() && !isMainQueueBlockingAllowed(); }

[[noreturn]] void failMainQueueCheck(std::string_view what, const char* file, int line);

}  // namespace kestova::detail

namespace kestova {

// Lets the calling thread block on the main queue while it lives: only for
// the last waits of a process whose event loop has returned, when no window
// is drawn any more.
class AllowBlockingOnMainQueue {
public:
    AllowBlockingOnMainQueue();
    ~AllowBlockingOnMainQueue();
    AllowBlockingOnMainQueue(const AllowBlockingOnMainQueue&) = delete;
    AllowBlockingOnMainQueue& operator=(const AllowBlockingOnMainQueue&) = delete;
};

}  // namespace kestova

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
// `what` is evaluated only when the check fails.
#define KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE(what)                                                   \
    do {                                                                                        \
        if (::kestova::detail::wouldBlockMainQueue()) {                                         \
            ::kestova::detail::failMainQueueCheck(what, __FILE__, __LINE__);                    \
        }                                                                                       \
    } while (false)
#else
// Unevaluated, so the expression still has to compile.
#define KESTOVA_DCHECK_ON_QUEUE(queue) static_cast<void>(sizeof(::kestova::detail::checkedQueue(queue)))
#define KESTOVA_DCHECK_NOT_ON_MAIN_QUEUE(what) static_cast<void>(sizeof(std::string_view(what)))
#endif

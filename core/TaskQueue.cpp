/*
 * Two pointers per thread record which queue the thread is serving, and a running task's queue
 * takes precedence over the thread's bound one. Scopes and bindings save the old pointer and put
 * it back, so nested ones must end in reverse order.
 */
#include "core/TaskQueue.h"

namespace kestova {

namespace {
thread_local const TaskQueue* currentQueue = nullptr;
thread_local const TaskQueue* boundQueue = nullptr;  // the thread's own queue, if any
}  // namespace

const TaskQueue* TaskQueue::current() {
    return currentQueue ? currentQueue : boundQueue;
}

bool TaskQueue::isMainQueueCurrent() {
    return boundQueue && current() == boundQueue;
}

TaskQueue::ThreadBinding::ThreadBinding(const TaskQueue& queue) : previous_(boundQueue) {
    boundQueue = &queue;
}

TaskQueue::ThreadBinding::~ThreadBinding() {
    boundQueue = previous_;
}

TaskQueue::CurrentScope::CurrentScope(const TaskQueue* queue) : previous_(currentQueue) {
    currentQueue = queue;
}

TaskQueue::CurrentScope::~CurrentScope() {
    currentQueue = previous_;
}

}  // namespace kestova

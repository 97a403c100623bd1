#include "core/TaskQueue.h"

namespace kestova {

namespace {
thread_local const TaskQueue* currentQueue = nullptr;
}

const TaskQueue* TaskQueue::current() {
    return currentQueue;
}

TaskQueue::CurrentScope::CurrentScope(const TaskQueue* queue) : previous_(currentQueue) {
    currentQueue = queue;
}

TaskQueue::CurrentScope::~CurrentScope() {
    currentQueue = previous_;
}

}  // namespace kestova

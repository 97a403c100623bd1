#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/TaskQueue.h"

namespace kestova {

// Runs `task` on `taskQueue`, then `reply` on `replyQueue` (the caller's own
// queue) with the owner and the task's result:
//
//   postTaskAndReply(*checkQueue_, mainQueue_, weak_from_this(),
//                    [services] { return services.ask(); },
//                    [](Owner& self, Answers answers) { self.apply(std::move(answers)); });
//
// For blocking questions whose answers belong to a component on another
// queue: the question leaves the owner's queue, the answer comes back to it.
//
// Lifetime contract: the owner is held weakly and never kept alive by the
// pair, so the task must not touch it (it runs on another queue anyway) and
// captures what it needs instead. Once the owner is gone, whatever has not
// run yet is dropped: the task is skipped when the owner is gone before it
// starts, and the reply is DROPPED, never run, when the owner is gone by the
// time it would run. A reply queue that is gone drops the reply too. A caller
// that must learn the outcome either way keeps the owner alive.
//
// Thread contract: callable from any thread; nothing waits, so no path
// blocks either queue. The task runs at most once, on taskQueue; the reply at
// most once, on replyQueue, after the task. The task and its captures are
// destroyed on taskQueue as soon as it has run (or been skipped); the reply
// and its captures on replyQueue, run or not (or where replyQueue is found
// gone). The result is moved from the task into the reply, never copied: the
// reply takes it by value, by rvalue reference or by const reference, and
// move-only results and callables are fine. A task that returns nothing gets
// a reply that takes the owner only.
template <class Owner, class TaskFunction, class ReplyFunction>
void postTaskAndReply(TaskQueue& taskQueue, const std::shared_ptr<TaskQueue>& replyQueue, std::weak_ptr<Owner> owner,
                      TaskFunction task, ReplyFunction reply);

namespace detail {

// What travels from the task's queue to the reply's: moved along, shared by
// no two queues at once.
template <class Owner, class TaskFunction, class ReplyFunction>
struct TaskAndReply {
    using Result = std::invoke_result_t<TaskFunction&>;
    static constexpr bool returnsNothing = std::is_void_v<Result>;
    using StoredResult = std::conditional_t<returnsNothing, bool, Result>;

    std::weak_ptr<Owner> owner;
    std::weak_ptr<TaskQueue> replyQueue;
    std::optional<TaskFunction> task;
    std::optional<ReplyFunction> reply;
    bool taskRan = false;
    std::optional<StoredResult> result;

    // On the task's queue.
    void runTask() {
        // Only looked at, never locked: a strong reference here could end the
        // owner off its queue.
        if (!owner.expired()) {
            if constexpr (returnsNothing) {
                (*task)();
            } else {
                result.emplace((*task)());
            }
            taskRan = true;
        }
        task.reset();
    }

    // On the reply's queue.
    void runReply() {
        if (taskRan) {
            if (auto strong = owner.lock()) {
                if constexpr (returnsNothing) {
                    std::invoke(*reply, *strong);
                } else {
                    std::invoke(*reply, *strong, std::move(*result));
                }
            }
        }
        reply.reset();
        result.reset();
    }
};

}  // namespace detail

template <class Owner, class TaskFunction, class ReplyFunction>
void postTaskAndReply(TaskQueue& taskQueue, const std::shared_ptr<TaskQueue>& replyQueue, std::weak_ptr<Owner> owner,
                      TaskFunction task, ReplyFunction reply) {
    using Relay = detail::TaskAndReply<Owner, TaskFunction, ReplyFunction>;
    if constexpr (Relay::returnsNothing) {
        static_assert(std::is_invocable_v<ReplyFunction&, Owner&>, "the reply takes the owner");
    } else {
        static_assert(std::is_invocable_v<ReplyFunction&, Owner&, typename Relay::Result&&>,
                      "the reply takes the owner and the task's result");
    }
    auto relay = std::make_shared<Relay>();
    relay->owner = std::move(owner);
    relay->replyQueue = replyQueue;
    relay->task.emplace(std::move(task));
    relay->reply.emplace(std::move(reply));
    // Each step moves the relay out of its own closure, so the queue that
    // ran the step keeps no share of it.
    taskQueue.async([relay = std::move(relay)]() mutable {
        auto here = std::move(relay);
        here->runTask();
        auto queue = here->replyQueue.lock();
        if (!queue) return;
        queue->async([relay = std::move(here)]() mutable {
            auto back = std::move(relay);
            back->runReply();
        });
    });
}

}  // namespace kestova

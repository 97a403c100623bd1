#pragma once

#include <atomic>
#include <utility>

namespace kestova {

// handler, made to do nothing once `silenced` is set, for a handler that may
// still be reached after its owner stopped waiting for its teardown. An empty
// handler stays empty. `silenced` must outlive the result.
//
// Threads: the result runs wherever handler would; `silenced` may be set from
// any thread, and a call already under way when it is set runs to its end.
template <class Handler>
Handler unlessSilenced(const std::atomic<bool>& silenced, Handler handler) {
    if (!handler) return handler;
    return [&silenced, handler = std::move(handler)](auto&&... arguments) {
        if (!silenced.load(std::memory_order_acquire)) handler(std::forward<decltype(arguments)>(arguments)...);
    };
}

}  // namespace kestova

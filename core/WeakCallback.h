#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace kestova {

// Wraps a member call so the callback holds its owner weakly and does nothing
// once the owner is gone:
//   queue->async(weakCallback(weak_from_this(), [](Owner& self) { self.tick(); }));
template <class Owner, class Function>
auto weakCallback(std::weak_ptr<Owner> owner, Function function) {
    return [owner = std::move(owner), function = std::move(function)](auto&&... arguments) {
        if (auto strong = owner.lock()) {
            function(*strong, std::forward<decltype(arguments)>(arguments)...);
        }
    };
}

// Binds a member function (or any callable taking Owner& first) to an owner
// held weakly and to leading arguments; the arguments of the call follow:
//   queue->asyncAfter(delay, weakBind(weak_from_this(), &Owner::retry, attempt));
//   source.onChunk(weakBind(weak_from_this(), &Owner::handleChunk, Source::microphone));
// Bound arguments are copied into the callback and passed as const lvalues,
// so it may run any number of times. Does nothing once the owner is gone.
template <class Owner, class Function, class... Bound>
auto weakBind(std::weak_ptr<Owner> owner, Function function, Bound&&... bound) {
    return [owner = std::move(owner), function = std::move(function),
            ... bound = std::forward<Bound>(bound)](auto&&... arguments) {
        if (auto strong = owner.lock()) {
            std::invoke(function, *strong, bound..., std::forward<decltype(arguments)>(arguments)...);
        }
    };
}

// weakBind for a callback that runs once, such as a queued task: the bound
// arguments are moved into the callback and, when it runs, moved on into the
// call, so a bound buffer is never copied on its way:
//   queue->async(weakBindOnce(weak_from_this(), &Owner::handleChunk, std::move(chunk)));
// A second run would see moved-from arguments. Does nothing once the owner is gone.
template <class Owner, class Function, class... Bound>
auto weakBindOnce(std::weak_ptr<Owner> owner, Function function, Bound&&... bound) {
    return [owner = std::move(owner), function = std::move(function),
            ... bound = std::forward<Bound>(bound)](auto&&... arguments) mutable {
        if (auto strong = owner.lock()) {
            std::invoke(function, *strong, std::move(bound)..., std::forward<decltype(arguments)>(arguments)...);
        }
    };
}

}  // namespace kestova

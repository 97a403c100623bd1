#pragma once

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

}  // namespace kestova

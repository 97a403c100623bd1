#pragma once

#include <utility>
#include <variant>

namespace kestova {

// The error side of an Expected, so that `return Unexpected{err};` reads well.
template <class E>
struct Unexpected {
    E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

// A value or an error, the way components report failures without throwing
// across their boundaries (std::expected is C++23).
template <class T, class E>
class Expected {
public:
    Expected(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> unexpected) : storage_(std::in_place_index<1>, E(std::move(unexpected.error))) {}

    bool hasValue() const { return storage_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() & { return std::get<0>(storage_); }
    const T& value() const& { return std::get<0>(storage_); }
    T&& value() && { return std::get<0>(std::move(storage_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(storage_); }
    const E& error() const& { return std::get<1>(storage_); }

private:
    std::variant<T, E> storage_;
};

// For operations that succeed with nothing to return.
struct Done {};

}  // namespace kestova

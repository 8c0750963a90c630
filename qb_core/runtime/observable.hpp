#pragma once

// A value whose listeners hear (previous, next) on every change, at once and
// in registration order. Setting an equal value is not a change.

#include <concepts>
#include <functional>
#include <utility>

#include "qb_core/runtime/listener_list.hpp"

namespace qb::rt {

template <class T>
class Observable {
  using Listeners = ListenerList<std::function<void(const T& previous, const T& next)>>;

 public:
  explicit Observable(T initial = T{}) : _value(std::move(initial)) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  const T& value() const noexcept { return _value; }

  void set(T next) {
    if constexpr (std::equality_comparable<T>) {
      if (next == _value) return;
    }
    T previous = std::exchange(_value, std::move(next));
    Listeners::call(_listeners.snapshot(), previous, _value);
  }

  Subscription listen(std::function<void(const T& previous, const T& next)> fn) {
    return _listeners.add(std::move(fn));
  }

  std::size_t listenerCount() const noexcept { return _listeners.size(); }

 private:
  T _value;
  Listeners _listeners;
};

}  // namespace qb::rt

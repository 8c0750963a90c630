#pragma once

// A page model's life as its answers see it: an answer that arrives after
// the page closed finds it gone and does nothing.

#include <memory>

namespace qb::app {

class PageLife {
 public:
  PageLife() = default;
  ~PageLife() { *_alive = false; }
  PageLife(const PageLife&) = delete;
  PageLife& operator=(const PageLife&) = delete;

  // Wraps an answer handler so that it runs only while the page lives.
  template <class F>
  auto guard(F handler) const {
    return [alive = std::weak_ptr<bool>(_alive), handler = std::move(handler)](auto&&... args) mutable {
      auto held = alive.lock();
      if (held && *held) handler(std::forward<decltype(args)>(args)...);
    };
  }
  // Ends it before the owner goes: every later answer is dropped.
  void end() { *_alive = false; }

 private:
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace qb::app

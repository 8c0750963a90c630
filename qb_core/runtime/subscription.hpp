#pragma once

#include <functional>
#include <utility>

namespace qb::rt {

// Ends a listener's registration when cancelled or destroyed. Safe to outlive
// the source it came from.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : _cancel(std::move(cancel)) {}
  Subscription(Subscription&& o) noexcept : _cancel(std::exchange(o._cancel, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      _cancel = std::exchange(o._cancel, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto c = std::exchange(_cancel, nullptr)) c();
  }
  bool active() const noexcept { return static_cast<bool>(_cancel); }

 private:
  std::function<void()> _cancel;
};

}  // namespace qb::rt

#pragma once

// Runs a step when the scope ends, also when a fatal assertion returns from
// the test body early: a test ends what it started (a run, a listener, a
// thread) before the locals that it writes into are gone.

#include <functional>
#include <utility>

namespace qb::testing {

class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> step) : _step(std::move(step)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (_step) _step();
  }

 private:
  std::function<void()> _step;
};

}  // namespace qb::testing

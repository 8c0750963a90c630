#pragma once

// What the diagnostics page asks of the core thread, as calls: the line
// test, the session's test, forgetting what was learned, the MTU re-test,
// the helper's CPU capabilities and a fresh power reading. Plain C++, so
// that the page is tested without a core thread. Every answer is delivered
// on the GUI thread, in a later loop step.

#include <functional>
#include <optional>

#include "qb_core/auto/auto_capabilities.hpp"

namespace qb::app {

class DiagnosticsActions {
 public:
  virtual ~DiagnosticsActions() = default;

  // The line test outside the VPN; its state comes back through the feed.
  virtual void runLineTest() = 0;
  // The session's test; `done` once it ended, failed or was ignored.
  virtual void runTestNow(std::function<void()> done) = 0;
  // `done(true)` once everything learned was forgotten, `done(false)` when
  // a store failed (the failure is in the app log).
  virtual void forgetLearned(std::function<void(bool)> done) = 0;
  // Its progress and result come back in the view state's `mtuRetest`.
  virtual void recheckMtu() = 0;
  // None without a host link or when the helper gives none.
  virtual void cpuCaps(std::function<void(std::optional<AutoCpuCaps>)> done) = 0;
  // One reading of the device's power source; the new state comes back
  // through the feed.
  virtual void refreshDevicePower() = 0;
};

}  // namespace qb::app

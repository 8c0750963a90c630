#pragma once

// Runs the automatic throughput experiment of a connected session once,
// after a delay, and winds it down when the session goes, another test
// begins or the driver stops. This holds the driver's life cycle; the run
// itself is handed in.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/experiment/experiment_abort.hpp"
#include "qb_core/experiment/tunnel_demand.hpp"

namespace qb {

class AutoExperimentDriver {
 public:
  // One run; every wait in it races the token.
  using Run = std::function<boost::asio::awaitable<void>(ExperimentAbort abort)>;

  AutoExperimentDriver(boost::asio::any_io_executor executor, Run run);
  AutoExperimentDriver(const AutoExperimentDriver&) = delete;
  AutoExperimentDriver& operator=(const AutoExperimentDriver&) = delete;
  ~AutoExperimentDriver();

  // Takes the intent to measure the connected session: one run starts after
  // the delay. Ignored once stopped or while an intent is held.
  void schedule(std::chrono::milliseconds delay);
  // A status other than connected while an intent is held raises the
  // current run's token.
  void onStatus(const VpnStatus& status);
  // Another test begins: the run under way, if any, is aborted.
  void abortIfRunning();
  // Final: marks the driver stopped, cancels its timer and raises the
  // current run's token. Safe at any time, any number of times.
  void stop();

  // The hooks the plan's status handler calls. The driver's state machine
  // (requests by lane, the connected lane, the tunnel demand it reads) is
  // not built yet: until it is, no automatic test is pending and the
  // connected hook changes nothing.
  bool automaticTestPending() const noexcept { return false; }
  void onConnected(const AutoIntent& /*intent*/, std::optional<AutoLane> /*lane*/) {}
  const TunnelDemand& demand() const noexcept { return _demand; }

  bool stopped() const noexcept;
  bool holdsIntent() const noexcept;
  bool running() const noexcept;
  // The token of the run under way.
  std::optional<ExperimentAbort> currentAbort() const;

 private:
  struct State;
  static boost::asio::awaitable<void> runAfter(std::shared_ptr<State> s, std::chrono::milliseconds delay);

  std::shared_ptr<State> _s;
  TunnelDemand _demand;
};

}  // namespace qb

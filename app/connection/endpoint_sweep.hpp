#pragma once

// The passive endpoint sweep (endpoint_sweep.cpp): while nothing is
// connected or going on, a few TCP connects to the servers' endpoints
// refresh this network's memory. It owns the scheduler that says when a
// sweep runs (SweepScheduler); it reads the view, the engine's last status,
// the retries, the endpoint pick, the sign-in's proxy and the fingerprints.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "app/connection/controller_context.hpp"
#include "app/connection/sweep_scheduler.hpp"

namespace qb::app {

class EndpointPick;
class ErrorRetries;
class NetworkFingerprints;
class SignIn;
class StatusDisplay;

class EndpointSweep {
 public:
  struct Parts {
    const StatusDisplay& display;
    const ErrorRetries& retries;
    const SignIn& signIn;
    NetworkFingerprints& fingerprints;
    const EndpointPick& pick;
  };
  EndpointSweep(const ControllerContext& ctx, Parts parts);
  EndpointSweep(const EndpointSweep&) = delete;
  EndpointSweep& operator=(const EndpointSweep&) = delete;

  // A new scheduler (the one before it disposed), for the controller's
  // build.
  void start();
  // The scheduler hears of a change of the view, of a connect that found
  // no way, of the app coming to the front or leaving it; nothing before
  // `start`.
  void update();
  void connectFailed();
  void setForeground(bool foreground);
  // Final: no sweep is armed again.
  void dispose();
  // The scheduler, once started.
  SweepScheduler* scheduler() const noexcept { return _sweep.get(); }

  // A sweep may run now: mounted, nothing connected or going on.
  bool sweepIdle() const;
  // One sweep, as the scheduler runs it.
  boost::asio::awaitable<void> passiveSweep();

 private:
  const ControllerContext& _ctx;
  const StatusDisplay& _display;
  const ErrorRetries& _retries;
  const SignIn& _signIn;
  NetworkFingerprints& _fingerprints;
  const EndpointPick& _pick;
  std::unique_ptr<SweepScheduler> _sweep;
};

}  // namespace qb::app

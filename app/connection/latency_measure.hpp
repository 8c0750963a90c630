#pragma once

// The settings page's latencies (latency_measure.cpp): a TCP connect time to
// every server of the automatic choice, recorded in the endpoint memory and
// published in the view. It owns the run in progress (or the last one), so
// that callers while one runs wait for it; it reads the endpoint pick, the
// sign-in's proxy and the fingerprints it is handed.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>

#include "app/connection/controller_context.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::app {

class EndpointPick;
class NetworkFingerprints;
class SignIn;

class LatencyMeasure {
 public:
  static constexpr std::size_t kLatencyDialsAtOnce = 8;

  struct Parts {
    const EndpointPick& pick;
    const SignIn& signIn;
    NetworkFingerprints& fingerprints;
  };
  LatencyMeasure(const ControllerContext& ctx, Parts parts);
  LatencyMeasure(const LatencyMeasure&) = delete;
  LatencyMeasure& operator=(const LatencyMeasure&) = delete;

  // At most kLatencyDialsAtOnce connects at a time, and one run at a time
  // (a call while one runs waits for it).
  boost::asio::awaitable<void> measureLatencies();

 private:
  // One latency run.
  boost::asio::awaitable<void> _measureLatenciesNow();

  const ControllerContext& _ctx;
  const EndpointPick& _pick;
  const SignIn& _signIn;
  NetworkFingerprints& _fingerprints;
  // The latency run in progress (or the last one).
  std::optional<rt::SharedTask<void>> _latencyRun;
};

}  // namespace qb::app

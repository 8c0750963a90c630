#pragma once

// One run of `quillbarrow connect`: its deadline on one stopwatch, its link
// to the helper, and the steps the road, the retries and the MTU test share.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/account/credentials.hpp"
#include "cli/shell/command.hpp"
#include "helper/client/helper_client.hpp"
#include "qb_core/connection/connect_plan.hpp"
#include "qb_core/connection/connect_retry.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::cli {

using LoopDuration = rt::LoopClock::duration;
using ExpiredFn = std::function<CliFailure()>;
// Whether a status belongs to the tunnel this run asked for.
using OursFn = std::function<bool(const VpnStatus&)>;

struct ConnectRun {
  CommandContext& ctx;
  std::shared_ptr<helper::HelperClient> link;
  ConnectOptions options;
  Credentials credentials;
  CapabilitySet caps;
  int timeoutSec = 60;
  rt::LoopClock::time_point started = rt::LoopClock::now();
  ConnectRetries retries;
  // The account check after a restricted connect got through.
  bool accountVerified = false;

  CliDeps& deps() const { return ctx.deps; }
  void note(const std::string& text) const { ctx.output().note(text); }
  LoopDuration left() const { return std::chrono::seconds(timeoutSec) - (rt::LoopClock::now() - started); }
  // The time-out failure of a phase of the plain road.
  CliFailure expired(const std::string& phase) const;
};

// The core road's record over this client's effects.
ConnectRoadDeps roadDeps(const CliDeps& deps);
// The road's refusal as this client's failure, with its exit code.
CliFailure failureOf(const ConnectRefusal& refusal);

// Runs a step of the core road; a refusal becomes this client's failure.
template <class T>
boost::asio::awaitable<T> onRoad(boost::asio::awaitable<T> step) {
  try {
    co_return co_await std::move(step);
  } catch (const ConnectRefusal& refusal) {
    throw failureOf(refusal);
  }
}

struct WaitCallbacks {
  std::function<void(const boost::json::value&)> onReply;
  std::function<void(const VpnStatus&)> onStatus;
};

// Sends the request and waits for connected, error, or disconnected after
// progress. A time-out or Ctrl+C disconnects the helper and fails.
boost::asio::awaitable<VpnStatus> connectAndWait(ConnectRun& run, const ConnectRequest& request,
                                                 LoopDuration wait, ExpiredFn expired,
                                                 WaitCallbacks callbacks = {});

// After a retry wait: the helper's own state before anything new is sent.
// None when nothing runs; a connected or error status of ours; fails when
// another client's tunnel came up meanwhile.
boost::asio::awaitable<std::optional<VpnStatus>> engineAfterPause(ConnectRun& run, LoopDuration left,
                                                                  ExpiredFn expired, OursFn ours);

bool sentBy(const VpnStatus& status, const ConnectRequest& request);

// The error code a failure is judged by: the Automatic event's, else the
// status's, else "internal".
std::string errorCodeOf(const VpnStatus& status);
ErrorClass classOf(const CliDeps& deps, const VpnStatus& status, const ConnectPlan& plan);
CliFailure failureFor(const CliDeps& deps, const VpnStatus& status, const ConnectPlan& plan);
CliFailure engineFailure(const VpnStatus& status, ErrorClass cls);
std::string serverOf(const VpnStatus& status, const ConnectPlan& plan);
RetryDecision decide(ConnectRun& run, const VpnStatus& status, const ConnectPlan& plan);

// A session came up: the retries learn it and "cli-session.json" is written.
void sessionUp(ConnectRun& run, const VpnStatus& status);

void report(ConnectRun& run, const ConnectPlan& plan, const VpnStatus& status, std::optional<int> mtu,
            std::optional<std::string> connectedLine = std::nullopt);

struct MtuOutcome {
  std::optional<int> mtu;
  std::optional<VpnStatus> status;  // the connected status after an MTU reconnect
};
using ReplanFn = std::function<boost::asio::awaitable<ConnectPlan>(std::string serverId)>;

// The path MTU over the open tunnel, and one reconnect with it when it is
// more than 40 below the tunnel's.
boost::asio::awaitable<MtuOutcome> mtuStep(ConnectRun& run, ConnectPlan plan, std::chrono::seconds budget,
                                           ReplanFn replan);

// The system's MTU test: the helper's "mtuProbe" over the open link.
boost::asio::awaitable<MtuProbeResult> mtuTestFor(std::shared_ptr<helper::HelperClient> link);

}  // namespace qb::cli

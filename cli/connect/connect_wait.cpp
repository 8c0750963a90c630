#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>
#include <utility>

#include "cli/connect/connect_run.hpp"
#include "cli/print/status_output.hpp"
#include "cli/shell/engine_link.hpp"
#include "cli/shell/exit_codes.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::cli {

namespace {

// Tells the helper to stop; the link may already be gone.
boost::asio::awaitable<void> tellDisconnect(helper::HelperClient& link) {
  try {
    co_await link.call("disconnect");
  } catch (const std::exception&) {
  }
}

// Waits for the one-shot result at most `limit`; none when it runs out.
boost::asio::awaitable<std::optional<VpnStatus>> waitAtMost(rt::Completer<VpnStatus> result,
                                                            LoopDuration limit) {
  if (limit <= LoopDuration::zero()) {
    if (!result.isCompleted()) co_return std::nullopt;
    co_return co_await result.wait();
  }
  co_return co_await rt::tryWithTimeout(result.wait(), limit);
}

// After our attempt ended as stopped: a session the helper runs now was
// started by another client (a second connect at the same time), which won.
boost::asio::awaitable<std::optional<CliFailure>> takenOver(helper::HelperClient& link) {
  std::optional<VpnStatus> now;
  try {
    now = co_await currentStatus(link);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!isBusy(*now) && now->state != VpnState::connected) co_return std::nullopt;
  auto server = serverById(now->serverId);
  co_return CliFailure(kExitBusy,
                       "a tunnel is already " + std::string(name(now->state)) +
                           (server ? " (" + server->label + ")" : std::string()) +
                           ", started by the app or the CLI; run `quillbarrow disconnect` first",
                       "busy");
}

// Which statuses end the wait for our attempt. Until the helper answers
// the connect, what arrives may be the session our request replaces (a
// second client's connect a moment earlier): the helper stops that one
// before it answers, so its stop ends nothing and only what follows the
// last stop can be ours. After the answer, the events of another plan
// mean a newer request replaced ours.
struct AttemptWatch {
  std::optional<std::string> planId;
  bool replied = false;
  bool progress = false;
  std::optional<VpnStatus> earlyEnd;

  std::optional<VpnStatus> see(const VpnStatus& s) {
    if (planId && s.autoEvent && s.autoEvent->envelope.planId != *planId) {
      if (replied) return disconnectedStatus();
      forgetEarly();
      return std::nullopt;
    }
    switch (s.state) {
      case VpnState::connecting:
      case VpnState::reconnecting:
        progress = true;
        break;
      case VpnState::connected:
      case VpnState::error:
        if (replied) return s;
        earlyEnd = s;
        break;
      case VpnState::disconnected:
        if (replied && progress) return s;
        if (!replied) forgetEarly();
        break;
      case VpnState::disconnecting:
        if (!replied) forgetEarly();
        break;
    }
    return std::nullopt;
  }

  // The helper answered: an end that came after the last stop is ours.
  std::optional<VpnStatus> answered() {
    replied = true;
    return std::exchange(earlyEnd, std::nullopt);
  }

 private:
  void forgetEarly() {
    progress = false;
    earlyEnd.reset();
  }
};

}  // namespace

CliFailure ConnectRun::expired(const std::string& phase) const {
  std::string message = "not connected after " + std::to_string(timeoutSec) + " s (" + phase + "); stopped";
  if (options.restricted) message += " (fully blocked networks can need up to 240 s: raise --timeout)";
  return CliFailure(kExitTimeout, message, "timeout");
}

boost::asio::awaitable<VpnStatus> connectAndWait(ConnectRun& run, const ConnectRequest& request,
                                                 LoopDuration wait, ExpiredFn expired,
                                                 WaitCallbacks callbacks) {
  auto ex = co_await boost::asio::this_coro::executor;
  rt::Completer<VpnStatus> result;
  auto watch = std::make_shared<AttemptWatch>();
  if (request.autoPlan) watch->planId = request.autoPlan->planId;
  auto interrupted = std::make_shared<bool>(false);
  // Both before anything is sent: a status that answers the request at once
  // must not be missed.
  auto statusSub =
      run.link->status().listen([result, watch, onStatus = callbacks.onStatus](const VpnStatus& s) mutable {
        if (result.isCompleted()) return;
        if (onStatus) onStatus(s);
        if (auto end = watch->see(s)) result.complete(*end);
      });
  // Ctrl+C, a supervisor's stop and a closed terminal all end the wait the
  // same way: the helper is told to disconnect before the process ends.
  auto onInterrupt = [result, interrupted]() mutable {
    *interrupted = true;
    result.complete(disconnectedStatus());
  };
  std::shared_ptr<void> ctrlC;
  std::shared_ptr<void> stop;
  if (run.deps().interrupts) ctrlC = run.deps().interrupts(ex, onInterrupt);
  if (run.deps().stops) stop = run.deps().stops(ex, onInterrupt);

  std::optional<CliFailure> failure;
  std::exception_ptr other;
  std::optional<VpnStatus> status;
  try {
    auto answer = co_await run.link->call("connect", request.toMap());
    if (auto end = watch->answered(); end && !result.isCompleted()) result.complete(*end);
    if (callbacks.onReply) callbacks.onReply(answer);
    run.note("Connecting to " + (request.primary.label.empty() ? request.primary.id : request.primary.label) +
             "…");
    status = co_await waitAtMost(result, wait);
    if (!status) throw expired();
    if (*interrupted) throw CliFailure(kExitInterrupted, "interrupted; disconnected", "interrupted");
  } catch (const CliFailure& f) {
    failure = f;
  } catch (...) {
    other = std::current_exception();
  }
  statusSub.cancel();
  ctrlC.reset();
  stop.reset();
  if (failure) {
    co_await tellDisconnect(*run.link);
    throw *failure;
  }
  if (other) std::rethrow_exception(other);
  // The winner's session is left alone.
  if (status->state == VpnState::disconnected)
    if (auto lost = co_await takenOver(*run.link)) throw *lost;
  co_return *status;
}

boost::asio::awaitable<std::optional<VpnStatus>> engineAfterPause(ConnectRun& run, LoopDuration left,
                                                                  ExpiredFn expired, OursFn ours) {
  rt::Completer<std::optional<VpnStatus>> settled;
  rt::Completer<VpnStatus> result;
  auto statusSub = run.link->status().listen([result, settled](const VpnStatus& s) mutable {
    if (s.state == VpnState::connected || s.state == VpnState::error) {
      result.complete(s);
    } else if (s.state == VpnState::disconnected) {
      settled.complete(std::nullopt);
      // Wakes a waiter with a status that says nothing runs.
      result.complete(disconnectedStatus());
    }
  });
  std::exception_ptr failure;
  std::optional<VpnStatus> answer;
  bool runOut = false;
  try {
    auto now = co_await currentStatus(*run.link);
    if (now.state == VpnState::connected || isBusy(now)) {
      if (!ours(now)) {
        auto server = serverById(now.serverId);
        throw CliFailure(kExitBusy,
                         "another client (the app?) started a tunnel during the pause" +
                             (server ? " (" + server->label + ")" : std::string()) +
                             ": left as it is; run `quillbarrow disconnect` first to connect from here",
                         "busy");
      }
      if (now.state == VpnState::connected) {
        answer = now;
      } else if (left < std::chrono::microseconds(1)) {
        runOut = true;
      } else {
        run.note("The VPN engine is still connecting by itself; waiting…");
        auto got = co_await waitAtMost(result, left);
        if (!got)
          runOut = true;
        else if (!settled.isCompleted())
          answer = got;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  statusSub.cancel();
  if (failure) std::rethrow_exception(failure);
  if (runOut) {
    co_await tellDisconnect(*run.link);
    throw expired();
  }
  co_return answer;
}

bool sentBy(const VpnStatus& status, const ConnectRequest& request) {
  if (!status.serverId) return false;
  const auto& id = *status.serverId;
  if (id == request.primary.id || id == request.primary.host || id == request.fallback.id ||
      id == request.fallback.host)
    return true;
  if (request.endpoints)
    for (const auto& c : *request.endpoints)
      if (id == c.endpoint.serverId || id == c.endpoint.dial) return true;
  return false;
}

}  // namespace qb::cli

#include "helper/engine/run/supervision.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/engine/process_mono_clock.hpp"
#include "helper/engine/run/session_facts.hpp"
#include "helper/engine/run/supervision_cpu.hpp"
#include "helper/engine/run/tunnel_liveness.hpp"
#include "helper/engine/status_publisher.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/cancel_token.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/error_text.hpp"
#include "qb_core/runtime/or_cancel.hpp"
#include "qb_core/runtime/when_all.hpp"

namespace qb::helper {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 1s;
// Two wake-ups of the tick loop further apart than this on the boot clock
// mean the machine slept.
constexpr auto kSleepGap = 15s;
// A status fact from every third check: the first, the 4th, the 7th, ...
constexpr int kInfoEvery = 3;
// The VPN client's code for a session the server ended.
constexpr int kRemoteDisconnectCode = 150;

// What the tick loop shares with its background check and CPU sample; they
// hold it past the supervision's end and then do nothing.
struct Watch {
  Watch(EngineContext& c, std::shared_ptr<Session> s, SupervisionInput in)
      : ctx(c), session(std::move(s)), input(std::move(in)) {}

  EngineContext& ctx;
  std::shared_ptr<Session> session;
  SupervisionInput input;
  bool ended = false;
  int checksStarted = 0;
  std::optional<SessionInfo> lastInfo;
  std::shared_ptr<CpuMeter> cpuMeter = std::make_shared<CpuMeter>();
  std::shared_ptr<CpuSampleMeter> sampleMeter = std::make_shared<CpuSampleMeter>();
  std::shared_ptr<bool> cpuWarned = std::make_shared<bool>(false);
  bool cpuLogged = false;
  // The first reason found by a check; `lost` fires with it.
  std::optional<std::string> loss;
  rt::CancelToken lost;
  bool checking = false;
  bool sampling = false;
  // A check is taking the session down: no tick may report it connected.
  bool leaving = false;
  // Echo probes through the tunnel and what they and the counters showed;
  // none without a probe.
  std::unique_ptr<TunnelProbe> probe;
  std::optional<TunnelLiveness> liveness;
  std::optional<std::string> gateway;
  std::vector<std::string> probeTargets;
  int probesSent = 0;
  // Nothing came back for a while: reported as reconnecting, session kept.
  bool silent = false;

  void lose(std::string reason) {
    if (loss) return;
    loss = std::move(reason);
    lost.cancel();
  }
  bool over() const { return ended || session->cancelled(); }
};

asio::awaitable<void> disconnectQuietly(EngineContext& ctx) {
  try {
    co_await ctx.deps.backend->disconnectAccount(std::nullopt, false);
  } catch (const std::exception& e) {
    ctx.deps.log.warn("disconnectAccount failed: " + rt::errorText(e));
  }
}

asio::awaitable<std::optional<SessionInfo>> readSessionInfo(std::shared_ptr<TunnelBackend> backend, Log log,
                                                            bool wanted) {
  if (!wanted) co_return std::nullopt;
  try {
    co_return co_await backend->sessionInfo();
  } catch (const std::exception& e) {
    log.debug("session info unavailable: " + rt::errorText(e));
  }
  co_return std::nullopt;
}

// "connecting" for TunnelPhase::connecting.
std::string phaseName(TunnelPhase phase) {
  const std::string full = toString(phase);
  return full.substr(full.find('.') + 1);
}

bool remoteEnded(const TunnelStatus& status) {
  return status.failure && status.failure->code == kRemoteDisconnectCode;
}

// Why a tunnel that is not connected was lost.
std::string lossOf(const TunnelStatus& status) {
  if (status.hung) return "vpnclient not answering";
  std::string reason = status.clientAlive ? "session ended" : "vpnclient exited";
  if (status.failure && !status.failure->cause.empty()) reason += " (" + status.failure->cause + ")";
  return reason;
}

// One health check: none while the tunnel is healthy, else the loss reason.
asio::awaitable<std::optional<std::string>> healthCheck(std::shared_ptr<Watch> w, bool withInfo) {
  EngineContext& ctx = w->ctx;
  auto& session = w->session;
  auto backend = ctx.deps.backend;
  auto routes = ctx.deps.hostRoutes;
  auto reads =
      rt::whenAll(backend->poll(), routes->physicalRoute(), readSessionInfo(backend, ctx.deps.log, withInfo));
  auto got = co_await session->orCancel(std::move(reads));
  if (!got || w->over()) co_return std::nullopt;
  auto [status, route, info] = std::move(*got);

  if (remoteEnded(status)) co_return std::string(kRemoteDisconnect);
  if (status.phase != TunnelPhase::connected && status.clientAlive) {
    auto again = co_await session->orCancel(backend->poll());
    if (!again || w->over()) co_return std::nullopt;
    if (again->phase == TunnelPhase::connected)
      ctx.deps.log.info("status check said " + phaseName(status.phase) +
                        "; the next one did not: tunnel kept");
    if (remoteEnded(*again)) co_return std::string(kRemoteDisconnect);
    status = *again;
  }
  if (status.phase != TunnelPhase::connected) co_return lossOf(status);
  ctx.status.noteManagementPortHeld(status.portHeld);

  const auto networkKey = networkKeyOf(route);
  noteSeedNetwork(*session, networkKey);
  if (route && w->input.startRoute && !(*route == *w->input.startRoute)) {
    ctx.deps.log.info("network changed: " + route->logChange(*w->input.startRoute));
    co_await routes->pinHostRoutes(w->input.allowed, *route);
    if (w->ended) co_return std::nullopt;
    w->leaving = true;
    co_await disconnectQuietly(ctx);
    co_return std::string("network changed");
  }

  // A link that went down and came back took the pins with it: the
  // server's packets would follow the tunnel's routes into the tunnel.
  if (route && !w->input.allowed.empty()) {
    std::optional<std::string> failure;
    int restored = 0;
    try {
      restored = co_await routes->restoreHostRoutes(*route);
    } catch (const std::exception& e) {
      failure = rt::errorText(e);
    }
    if (w->over()) co_return std::nullopt;
    if (failure) {
      ctx.deps.log.info("network changed: the host routes could not be put back (" + *failure + ")");
      w->leaving = true;
      co_await disconnectQuietly(ctx);
      co_return std::string("network changed");
    }
    if (restored > 0)
      ctx.deps.log.info("host routes put back: " + std::to_string(restored) + " over " + route->device);
  }

  // The VPN client's UDP ports on the server, learnt as it opens them.
  co_await ctx.killSwitch.learnDoorUdpPorts();
  if (w->over()) co_return std::nullopt;

  if (withInfo) {
    w->lastInfo = info;
    noteSessionInfo(ctx, session, info);
    std::optional<QbSizeRows> rows;
    if (session->mtu.sizesAsked && info) rows = info->sizeRows;
    noteSeedRows(*session, rows, info ? info->ipv6Underlay : std::nullopt, networkKey);
    learnFrag(ctx, *session, info ? info->sizeRows : std::nullopt);
    updatePlanEffective(ctx, *session, info);
  }

  auto cpuRead = sampleCpu(ctx.deps.cpuSource, w->cpuMeter, rt::Clock::wallMs(), ctx.deps.log);
  auto cpu = co_await std::move(cpuRead);
  if (!w->ended) ctx.status.noteCpu(cpu);
  co_return std::nullopt;
}

void startHealthCheck(const std::shared_ptr<Watch>& w) {
  if (w->checking || w->loss) return;
  const bool withInfo = w->checksStarted % kInfoEvery == 0;
  ++w->checksStarted;
  w->checking = true;
  asio::co_spawn(w->ctx.deps.executor, healthCheck(w, withInfo),
                 [w](std::exception_ptr e, std::optional<std::string> reason) {
                   w->checking = false;
                   if (e) {
                     if (!w->ended) w->ctx.deps.log.warn("status check failed: " + rt::errorText(e));
                     return;
                   }
                   if (reason && !w->ended) w->lose(std::move(*reason));
                 });
}

void takeSample(const std::shared_ptr<Watch>& w, std::optional<CpuSampleV1> sample) {
  w->sampling = false;
  if (w->over() || w->loss) return;
  w->ctx.status.noteCpuSample(sample);
  if (!sample) return;
  if (w->session->runsPlan()) notePlanCpu(*w->session, *sample);
  if (!w->cpuLogged && sample->windowMs >= 3000) {
    w->cpuLogged = true;
    w->ctx.deps.log.info(describeCpuSample(*sample));
  }
}

void startSample(const std::shared_ptr<Watch>& w) {
  if (w->sampling || w->loss) return;
  w->sampling = true;
  auto& deps = w->ctx.deps;
  auto source = std::dynamic_pointer_cast<CpuScopeSource>(deps.cpuSource);
  MonoMs monoMs = deps.monoMs ? deps.monoMs : MonoMs(processMonoMs);
  asio::co_spawn(deps.executor, sampleCpuScope(source, w->sampleMeter, monoMs, deps.log, w->cpuWarned),
                 [w](std::exception_ptr e, std::optional<CpuSampleV1> sample) {
                   if (e) sample.reset();
                   takeSample(w, std::move(sample));
                 });
}

// The probe of this watch: the tunnel's gateway first, then the public
// resolvers past it, which only a tunnel that passes traffic on reaches.
void openProbe(Watch& w) {
  auto& deps = w.ctx.deps;
  if (!deps.tunnelProbe) return;
  std::string why;
  w.probe = deps.tunnelProbe(why);
  if (!w.probe) {
    deps.log.warn("tunnel probe unavailable (" + why +
                  "): a silent server is noticed only by the VPN client's own time-out");
    return;
  }
  w.gateway = w.session->history.tunnelGateway;
  if (w.gateway) w.probeTargets.push_back(*w.gateway);
  for (const auto& resolver : buildSettings().publicResolvers)
    if (resolver != w.gateway) w.probeTargets.push_back(resolver);
  w.liveness.emplace(rt::LoopClock::now());
}

std::string wholeSeconds(rt::LoopClock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// One tick's reading of the probe's replies and the counters: the tunnel's
// health, and the next probe round when one is due.
TunnelHealth judge(Watch& w, const TrafficCounters& counters) {
  if (!w.liveness) return TunnelHealth::alive;
  LivenessSample sample;
  sample.at = rt::LoopClock::now();
  sample.counters = counters;
  for (const auto& from : w.probe->replies())
    ++(from == w.gateway ? sample.gatewayReplies : sample.beyondReplies);
  sample.errorBytes = w.probe->errorBytes();
  const auto verdict = w.liveness->note(sample, std::exchange(w.probesSent, 0));
  if (verdict.probe) w.probesSent = w.probe->send(w.probeTargets);
  return verdict.health;
}

VpnStatus::Time wallMsNow() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(rt::Clock::wallNow());
}

// The tick loop.
asio::awaitable<std::string> superviseRun(std::shared_ptr<Watch> w) {
  using namespace asio::experimental::awaitable_operators;
  EngineContext& ctx = w->ctx;
  auto session = w->session;
  auto lastWake = rt::BootClock::now();
  auto nextTick = rt::LoopClock::now() + kTick;
  openProbe(*w);

  while (!session->cancelled()) {
    const auto wait = std::max(nextTick - rt::LoopClock::now(), rt::LoopClock::duration::zero());
    auto lost = w->lost;
    co_await (session->sleep(wait) || lost.wait());
    if (session->cancelled()) break;
    if (w->loss) co_return *w->loss;

    const auto t = rt::BootClock::now();
    const auto gap = t - lastWake;
    if (gap > kSleepGap) {
      w->ended = true;
      co_await disconnectQuietly(ctx);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(gap).count();
      co_return "resumed after " + std::to_string(seconds) + "s (sleep)";
    }
    nextTick = std::max(nextTick, rt::LoopClock::now()) + kTick;

    startHealthCheck(w);
    startSample(w);

    const auto s = wallMsNow();
    auto read = rt::orCancel(ctx.deps.tunnelLink->counters(), w->lost);
    auto counted = co_await session->orCancel(std::move(read));
    // A read that ended in the stop's step still gives its counters; the
    // stop has published disconnecting by then, which connected must not
    // follow.
    if (!counted || session->cancelled()) break;
    if (!*counted) {
      if (w->loss) co_return *w->loss;
      break;
    }
    if (w->leaving) continue;
    const TrafficCounters counters = **counted;
    const auto e = wallMsNow();

    const auto health = judge(*w, counters);
    const auto quiet = w->liveness ? w->liveness->silentFor(rt::LoopClock::now()) : rt::LoopClock::duration{};
    if (health == TunnelHealth::lost) {
      w->ended = true;
      co_return "tunnel silent for " + wholeSeconds(quiet) + " s";
    }
    if (health == TunnelHealth::silent) {
      if (!w->silent) {
        // The VPN client would call it connected for its whole time-out;
        // clients hear at once, and a server back soon keeps the session.
        w->silent = true;
        const std::string what =
            "tunnel silent: nothing came back through it for " + wholeSeconds(quiet) + " s";
        if (ctx.deps.sessionEnd) ctx.deps.sessionEnd->noteLoss(what);
        ctx.deps.log.warn(what + "; reconnecting unless it answers again");
        VpnStatus down;
        down.state = VpnState::reconnecting;
        down.serverId = w->input.serverId;
        ctx.status.emit(std::move(down));
      }
      lastWake = t;
      continue;
    }
    if (w->silent) {
      w->silent = false;
      ctx.deps.log.info("tunnel answers again: the session is kept");
    }

    VpnStatus up;
    up.state = VpnState::connected;
    up.serverId = w->input.serverId;
    up.connectedSince = ctx.status.facts().connectedSince;
    const auto& info = w->lastInfo;
    if (counters.rxBytes == 0 && counters.txBytes == 0 && info && info->incomingDataSize) {
      up.bytesIn = *info->incomingDataSize;
      up.bytesOut = info->outgoingDataSize.value_or(0);
    } else {
      up.bytesIn = counters.rxBytes;
      up.bytesOut = counters.txBytes;
    }
    up.sampledAt = s + (e - s) / 2;
    if (info) {
      up.connections = info->tcpConnections;
      up.udpActive = info->udpAccelerationActive;
    }
    ctx.status.emit(std::move(up));
    lastWake = t;
  }
  co_return kSupervisionCancelled;
}

}  // namespace

asio::awaitable<std::string> supervise(EngineContext& ctx, std::shared_ptr<Session> session,
                                       SupervisionInput input) {
  // Seeds count only reads made while this watch runs.
  session->mtu.seedGuard = SizeSeedGuard{};
  auto watch = std::make_shared<Watch>(ctx, std::move(session), std::move(input));
  std::string reason;
  try {
    auto run = superviseRun(watch);
    reason = co_await std::move(run);
  } catch (...) {
    watch->ended = true;
    throw;
  }
  watch->ended = true;
  co_return reason;
}

}  // namespace qb::helper

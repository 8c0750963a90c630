// The two steps of the line test that need what the connect road knows
// (LineTestSteps): which server a connect would use now, and the path MTU to
// it outside the tunnel.

#include "app/connection/line_test_steps.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/directory_keeper.hpp"
#include "app/connection/endpoint_pick.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/line_test_records.hpp"
#include "app/connection/network_fingerprints.hpp"
#include "app/connection/plan_path.hpp"
#include "qb_core/mtu/linux_df_echo_link.hpp"
#include "qb_core/mtu/path_to_server.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

// How long the target waits for the plan gate before it takes the direct
// ranking.
constexpr std::chrono::seconds kLineTestGateLimit{4};
constexpr std::chrono::milliseconds kLineTestProbeBudget{2200};
constexpr int kLineTestProbeAttempts = 2;
// Smallest first: under the time budget the sizes that pass answer at once
// and only the ones that find no echo wait theirs out.
const std::vector<int> kLineTestProbeSizes{1280, 1320, 1360, 1380, 1400, 1420,
                                           1440, 1460, 1472, 1480, 1492, 1500};

struct LineTestEchoGate {
  int free = 0;
  rt::Notifier freed;
};

// A free coroutine holding its gate and sender: the frame never reads the
// captures of the function that started it.
asio::awaitable<MtuProbeOutcome> lineTestGatedEcho(std::shared_ptr<LineTestEchoGate> gate, MtuSender sender,
                                                   int payload, std::optional<std::string> host) {
  while (gate->free == 0) co_await gate->freed.wait();
  --gate->free;
  struct Release {
    std::shared_ptr<LineTestEchoGate> gate;
    ~Release() {
      ++gate->free;
      gate->freed.notifyAll();
    }
  } release{gate};
  co_return co_await sender(payload, std::move(host));
}

// The sender with at most `limit` echoes out at once. The built-in echo
// runs only a few at a time and answers a busy one as unsupported, which
// would make the first-supported chain skip it for good.
MtuSender lineTestBoundedSender(MtuSender sender, int limit) {
  auto gate = std::make_shared<LineTestEchoGate>();
  gate->free = limit;
  return [sender = std::move(sender), gate](int payload, std::optional<std::string> host) {
    return lineTestGatedEcho(gate, sender, payload, std::move(host));
  };
}

struct LineTestGate {
  std::optional<AutoCapsV1> caps;
  bool failed = false;
};

asio::awaitable<LineTestGate> lineTestGate(std::optional<rt::SharedTask<std::optional<AutoCapsV1>>> gate) {
  LineTestGate out;
  if (!gate) co_return out;
  try {
    out.caps = co_await rt::withTimeout(gate->wait(), kLineTestGateLimit);
  } catch (const std::exception&) {
    out.failed = true;
  }
  co_return out;
}

}  // namespace

LineTestSteps::LineTestSteps(const ControllerContext& ctx, Parts parts, Hooks hooks)
    : _ctx(ctx),
      _pick(parts.pick),
      _planPath(parts.planPath),
      _retries(parts.retries),
      _fingerprints(parts.fingerprints),
      _directories(parts.directories),
      _hooks(std::move(hooks)) {}

asio::awaitable<LineTestTarget> LineTestSteps::lineTestTarget(std::optional<ProxyConfig> proxy) {
  const auto life = _ctx.life.view();
  const AppSettings settings = _ctx.deps.settingsStore().load();
  rt::SharedTask<NetworkFingerprint> fingerprint = _fingerprints.fingerprint(proxy);
  const LineTestGate gate = co_await lineTestGate(_hooks.planGate(settings));
  if (!life.alive()) throw std::runtime_error("the connection controller is gone");
  const NetworkFingerprint fp = co_await fingerprint.wait();
  if (!life.alive()) throw std::runtime_error("the connection controller is gone");
  const MillisTime now = _ctx.now();
  const std::optional<std::string> manual = EndpointRanker::forcedServer(settings.server);

  LineTestTarget target;
  target.manual = manual.has_value();
  std::vector<Candidate> ranked;
  std::optional<std::string> planFirst;
  if (gate.caps) {
    PlanPath::PlanFirstServer first = _planPath.planFirstServer(settings, *gate.caps, fp, proxy, now);
    ranked = std::move(first.ranked);
    planFirst = std::move(first.serverId);
  }
  if (planFirst) {
    target.serverId = manual ? manual : planFirst;
    target.source = manual ? LineTestSource::manual : LineTestSource::plan;
  } else {
    static const EndpointMemory kNoMemory;
    const EndpointMemory* memory = _pick.memoryOrNone();
    std::optional<std::string> demote;
    if (settings.server == ServerChoice::automatic) demote = _retries.capacityServerId();
    ranked = _pick.rankedDirect(settings.server, fp.id(), _pick.firstPort(settings, fp, now), now, demote,
                                memory ? *memory : kNoMemory);
    if (manual) {
      target.serverId = manual;
    } else if (!ranked.empty()) {
      target.serverId = ranked.front().endpoint.serverId;
    }
    // A plan that was built but named no server is a fallback too.
    const bool fellBack = gate.failed || gate.caps.has_value();
    target.source = manual     ? LineTestSource::manual
                    : fellBack ? LineTestSource::fallback
                               : LineTestSource::ranking;
  }
  if (target.serverId) {
    for (const Candidate& candidate : ranked) {
      const ServerEndpoint& endpoint = candidate.endpoint;
      if (endpoint.serverId != *target.serverId || endpoint.kind == EndpointKind::relay) continue;
      if (!ConnectTuning::_isIpv4(endpoint.dial)) continue;
      target.address = endpoint.dial;
      break;
    }
    target.label = _directories.serverLabel(*target.serverId);
  }
  co_return target;
}

asio::awaitable<std::optional<LineTestPathAnswer>> LineTestSteps::lineTestPathMtu(LineTestTarget target,
                                                                                  bool viaProxy) {
  // A proxied test does not travel the path to the server.
  if (viaProxy || !target.address) co_return std::nullopt;
  const std::optional<MtuSender> sender = _ctx.deps.tuning.mtuSeedSender;
  if (!sender) co_return std::nullopt;
  const auto life = _ctx.life.view();
  const std::string id = target.serverId.value_or("-");
  std::string failure;
  try {
    auto cause = std::make_shared<std::optional<std::string>>();
    auto keep = [cause](const std::string& text) {
      if (!*cause) *cause = text;
    };
    const std::optional<int> path = co_await probePathToServer(
        lineTestBoundedSender(*sender, LinuxDfEchoLink::kMaxWorkers), *target.address, kLineTestProbeAttempts,
        kLineTestProbeBudget, keep, kLineTestProbeSizes);
    if (!life.alive()) co_return std::nullopt;
    std::string line = "line test: path MTU to " + id + ": ";
    std::optional<LineTestPathAnswer> answer;
    if (path) {
      line += "at least " + std::to_string(*path);
      answer = LineTestPathAnswer{path};
    } else if (*cause) {
      line += "cannot probe";
    } else {
      line += "no answer";
      answer = LineTestPathAnswer{};
    }
    _ctx.log(line);
    co_return answer;
  } catch (const std::exception& e) {
    failure = errorTypeName(e);
  }
  if (life.alive()) _ctx.log("line test: no path MTU (" + failure + ")");
  co_return std::nullopt;
}

}  // namespace qb::app

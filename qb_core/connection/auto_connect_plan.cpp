#include "qb_core/connection/auto_connect_plan.hpp"

#include "qb_core/config/build_settings.hpp"
#include "qb_core/connection/direct_pick.hpp"
#include "qb_core/connection/legacy_connect.hpp"
#include "qb_core/engine/plan_request.hpp"
#include "qb_core/ranking/endpoint_memory.hpp"
#include "qb_core/servers/cdn_lane_plan.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/tuning/auto_tuner.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb {

namespace {

std::string autoProfileNote(const AutoPlanV1& plan) {
  std::vector<std::string> lanes;
  for (const auto& stage : plan.stages) lanes.emplace_back(wireName(stage.lane));
  return "Auto plan: " + joined(lanes, " > ") + ", directory " + plan.directoryRev;
}

}  // namespace

boost::asio::awaitable<AutoConnectPlan> planAutoConnect(const ConnectRoadDeps& deps,
                                                        const ConnectOptions& options,
                                                        std::optional<std::string> demote,
                                                        AutoCapsV1 planCaps, bool forceDirect,
                                                        const CapabilitySet& caps, std::optional<int> mtu,
                                                        std::string password, std::string user) {
  auto check = co_await checkAccount(deps, options, password, user, forceDirect);
  std::optional<ProxyConfig> proxy = check.dropped ? std::nullopt : options.proxy;
  auto fetched = co_await fetchDirectory(deps, check.account, password, proxy, user);
  auto planning = planDirectory(fetched, true);

  const auto now = std::chrono::floor<std::chrono::milliseconds>(deps.now());
  const auto forced = forcedServerId(options.server);
  const auto fingerprint = clientFingerprint(proxy);
  // No history and an empty memory, as every client plan; the full server
  // goes last.
  auto order = directPortOrder(fingerprint, {}, now, allPorts(), options.server);
  const EndpointMemory memory;
  const std::optional<ServerDirectory> planned = planning;
  auto candidates =
      DirectRanking{options.server, planned, fingerprint.id(), memory, now, demote}.rankFirst(order);

  auto built = buildAutoPlan(autoPlanInput({.caps = std::move(planCaps),
                                            .directory = planning,
                                            .fallbackDirect = options.proxyFallback,
                                            .mtu = mtu,
                                            .nowMs = now.time_since_epoch().count(),
                                            .onlyServerId = forced,
                                            .planId = newAutoPlanId(secureRandom()),
                                            .ports = order,
                                            .proxied = proxy.has_value(),
                                            .ranked = std::move(candidates)}));
  if (!built.plan)
    throw ConnectRefusal(ConnectRefusalKind::noServer,
                         "no connection plan could be built (" + built.toString() + ")", "no_plan");
  const AutoPlanV1& plan = *built.plan;

  std::optional<std::string> cdnServer;
  for (const auto& stage : plan.stages)
    if (stage.lane == AutoLane::cdnWss && !stage.targets.empty()) cdnServer = stage.targets.front().serverId;
  std::optional<CdnLane> cdnLane;
  if (cdnServer && !proxy)
    cdnLane = planCdnLane(fetched ? &*fetched : nullptr, *cdnServer, forced.has_value(), std::nullopt);

  std::optional<std::vector<std::string>> dns;
  if (options.publicDns) dns = buildSettings().publicResolvers;
  std::optional<std::string> sni;
  if (caps.contains("tls.noSni")) sni = "retry";

  AutoConnectPlan out;
  out.connectPlan.request = planConnectRequest({.cdnLane = std::move(cdnLane),
                                                .directory = std::move(planning),
                                                .dnsOverride = std::move(dns),
                                                .killSwitch = options.killSwitch,
                                                .password = std::move(password),
                                                .plan = plan,
                                                .proxy = proxy,
                                                .sizeSeeds = sizeSeedsFor(caps),
                                                .sniFallback = std::move(sni),
                                                .username = std::move(user)});
  out.connectPlan.proxyBypassed = check.dropped && options.proxy.has_value();
  out.connectPlan.proxyCheck = check.login.proxyCheck;
  out.connectPlan.account = check.account;
  out.connectPlan.apiOkAt = check.apiOkAt;
  out.connectPlan.ports = std::move(order);
  out.connectPlan.noPortSkip = true;
  out.connectPlan.profileNote = autoProfileNote(plan);
  out.autoPlan = plan;
  out.directAllowed = built.directAllowed;
  out.account = check.account;
  co_return out;
}

}  // namespace qb

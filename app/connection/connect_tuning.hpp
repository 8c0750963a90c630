#pragma once

// The tuning decision and the MTU seed of one connect: the profile of the
// request (the Automatic tuner's or the user's), its MTU, the "connect plan: "
// line, the session record it starts and the session it builds
// (tuning_decision.cpp); the pre-connect path probe that seeds the MTU, the
// MTU the tuning settles, the connection probe for the tuner and the size
// seeds of the request (mtu_seed.cpp). It alone reaches the Automatic tuner
// and the size seeds; the plan path, the MTU work and the tests ask it
// through these members. It reaches the rest through the controller's
// context, the launch (the transports a connect may use, a server's record),
// the MTU memory (read only) and one hook: the CPU samples' thermal hint.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection/controller_context.hpp"
#include "app/connection/launch_records.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/tuning_records.hpp"
#include "qb_core/auto/cpu_sample.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/engine/session_sizes.hpp"
#include "qb_core/mtu/mtu_policy.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/network_flags.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/tuning/auto_tuner.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

class SessionLaunch;
class MtuMemory;

class ConnectTuning {
 public:
  struct Hooks {
    // The newest CPU sample's thermal pressure while it is fresh.
    std::function<std::optional<ThermalPressure>()> thermalHint;
  };
  struct Parts {
    const SessionLaunch& launch;
    const MtuMemory& mtuMemory;
  };
  ConnectTuning(const ControllerContext& ctx, Parts parts, Hooks hooks);
  ConnectTuning(const ConnectTuning&) = delete;
  ConnectTuning& operator=(const ConnectTuning&) = delete;

  // ---- the tuning decision (tuning_decision.cpp) ----------------------------
  // The request's profile and the new session of one launch.
  boost::asio::awaitable<PlannedLaunch> plan(PlanInput in);
  boost::asio::awaitable<PlanDraft> _planAuto(const PlanInput& in,
                                              const std::vector<DiagnosticsEntry>& history, MillisTime time);
  boost::asio::awaitable<PlanDraft> _planManual(const PlanInput& in,
                                                const std::vector<DiagnosticsEntry>& history,
                                                MillisTime time);
  DiagnosticsEntry _entryOf(const PlanInput& in, const NetworkFingerprint& fp, const TuningProfile& profile,
                            MillisTime time) const;
  PlannedLaunch _sessionStep(const PlanInput& in, PlanDraft draft);
  // True while the device is power constrained; a changed verdict is
  // logged once for `who` ("auto", "manual").
  boost::asio::awaitable<bool> powerSaving(std::string who = "auto");
  // The quick test after an Automatic connect.
  static bool quickTestWanted(const TuningDecision& decision, bool powerConstrained);
  // The shown account's plan speed in the tuner's megabits; none unstated.
  std::optional<double> accountPlanLimit() const;
  static bool _isIpv4(const std::string& host);
  // "ip" or "name".
  static std::string hostKind(const std::string& host);
  boost::asio::awaitable<bool> _manualMeasureDue(NetworkFingerprint fingerprint,
                                                 const std::vector<DiagnosticsEntry>& history);
  bool _meteredForManual(const NetworkFingerprint& fingerprint) const;
  std::optional<MtuRecommendation> manualRecommendation(const AppSettings& settings,
                                                        const std::string& networkId, bool viaProxy) const;
  // A record time no record of the history has.
  MillisTime uniqueNow(const std::vector<DiagnosticsEntry>& history) const;
  int platformMtuCeiling() const;
  // The link kind the system reports: only mobile hosts know one.
  std::optional<Transport> _userLink(const NetworkFingerprint& /*fingerprint*/) const { return std::nullopt; }
  // The Automatic tuner; throws where the start-up gave none.
  AutoTuner& _tuner();

  // ---- the MTU seed and the probes (mtu_seed.cpp) ---------------------------
  const std::vector<DiagnosticsEntry>& _history() const;
  const NetworkFlags* peekFlags(const std::string& networkId) const;
  // The pre-connect MTU seed: none unless a direct dial of an address.
  std::optional<rt::SharedTask<std::optional<int>>> mtuSeed(
      const PortPick& pick, const std::optional<ProxyConfig>& proxy,
      const rt::SharedTask<NetworkFingerprint>& fingerprint);
  boost::asio::awaitable<std::optional<int>> _seedFor(ServerEndpoint endpoint,
                                                      rt::SharedTask<NetworkFingerprint> fingerprint);
  // None where this platform has no pre-connect sender.
  boost::asio::awaitable<std::optional<PathProbe>> _probePath(std::string dial, ProbePathOptions options);
  void _rememberPath(const std::string& networkId, int path, MillisTime at);
  // The MTU the tuning settles for the profile.
  boost::asio::awaitable<MtuChoice> withMtu(WithMtuInput in);
  void _logMtuRequest(const WithMtuInput& in, int requested, bool trial, std::optional<int> seed,
                      std::optional<int> ceiling, const NetworkFlags* flags, MillisTime now) const;
  // The helper's engine sets the MTU of a running tunnel.
  bool _liveMtu(const CapabilitySet& caps) const;
  std::optional<int> rudpLaneCeiling(const AppSettings& settings, const CapabilitySet& caps,
                                     std::optional<int> path) const;
  // The connection probe for the Automatic tuner.
  std::optional<rt::SharedTask<ConnectionProbe>> connectionProbe(
      const PortPick& pick, const std::optional<ProxyConfig>& proxy,
      const rt::SharedTask<NetworkFingerprint>& fingerprint);
  boost::asio::awaitable<ConnectionProbe> _probeConnections(PortPick pick, std::optional<ProxyConfig> proxy,
                                                            rt::SharedTask<NetworkFingerprint> fingerprint);
  // The request's size seeds for the network and the server.
  std::optional<SizeSeeds> sizeSeedsFor(const CapabilitySet& caps, const NetworkFingerprint& fingerprint,
                                        const std::string& serverId);

 private:
  void _log(std::string_view line) const { _ctx.log(line); }
  MillisTime _now() const { return _ctx.now(); }

  const ControllerContext& _ctx;
  const SessionLaunch& _launch;
  const MtuMemory& _mtuMemory;
  Hooks _hooks;
};

}  // namespace qb::app

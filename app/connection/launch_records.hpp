#pragma once

// The inputs and drafts of one launch: what the connect road hands the launch,
// what the launch hands the tuning decision, and what the decision and the MTU
// step work with before the session is built. Plain values; the controller's
// methods make and read them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/controller_records.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/tuning_records.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/engine/engine_capabilities.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/servers/vpn_server.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb::app {

// What the connect road hands the launch.
struct LaunchInput {
  AppSettings settings;
  PortPick pick;
  std::optional<ProxyConfig> proxy;
  rt::SharedTask<NetworkFingerprint> fingerprint;
  std::optional<std::string> proxyFallback;
  RouteSet skip;
  Credentials credentials;
  std::int64_t generation = 0;
  AttemptRef attempt;
};

// The inputs of the tuning decision of one launch.
struct PlanInput {
  const AppSettings& settings;
  const VpnServer& primary;
  const std::optional<ProxyConfig>& proxy;
  rt::SharedTask<NetworkFingerprint> fingerprint;
  const std::optional<std::string>& proxyFallback;
  const PortPick& pick;
  const RouteSet& skip;
  const CapabilitySet& caps;
  std::optional<rt::SharedTask<ConnectionProbe>> probe;
  std::optional<rt::SharedTask<std::optional<int>>> mtuSeed;
};

// What the Automatic or the manual decision decided, before the session step.
struct PlanDraft {
  DiagnosticsEntry entry;
  bool measure = false;
  MtuChoice choice;
  std::optional<TuningProfile> tuning;
  int manualCeiling = 1500;
  bool manualMeasureDue = false;
};

// The inputs of the MTU step of one launch.
struct WithMtuInput {
  TuningProfile profile;
  NetworkFingerprint fingerprint;
  const std::vector<DiagnosticsEntry>& history;
  const CapabilitySet& caps;
  std::optional<rt::SharedTask<std::optional<int>>> seed;
  bool automatic = true;
  bool direct = false;
  // Manual mode without proxy: the settings whose lanes cap the MTU.
  std::optional<AppSettings> laneSettings = std::nullopt;
  // The MTU is the default, not the user's.
  bool untouched = false;
};

}  // namespace qb::app

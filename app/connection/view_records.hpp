#pragma once

// Records the view state carries whose content the restricted walk, the user
// speed test and the MTU re-test give them. They exist now so that every
// field of the view state has its type; each is empty until its flow fills it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/mtu/mtu_policy.hpp"
#include "qb_core/servers/connect_mode.hpp"

namespace qb::app {

// A restricted-mode offer waiting for the user.
struct RestrictedOffer {
  // restricted, restrictedViaProxy or restrictedCaptivePortal.
  ConnectMode mode = ConnectMode::restricted;
  // "host:port" of the proxy the walk would dial through (via proxy only).
  std::optional<std::string> proxy;
  // The internet answers but the servers do not.
  bool serversBlocked = false;
  bool operator==(const RestrictedOffer&) const = default;
};

// How far the restricted walk has come: the server and TCP port being
// tried, or the WSS CDN lane (empty server, port 0).
struct RestrictedProgress {
  std::string server;
  int port = 0;
  bool cdn = false;
  bool operator==(const RestrictedProgress&) const = default;
};

// A user speed test the screens may offer: the profile under test and what
// the test costs.
struct AutoUserTestOffer {
  int count = 1;  // connections of the profile under test
  bool half = false;
  // The running session does not carry that profile: a reconnect comes first.
  bool needsReconnect = false;
  // Download plus upload bytes of the test, in whole MiB (rounded down).
  std::int64_t dataMiB = 0;
  bool udpAcceleration = false;
  // The test checks UDP acceleration by running with it off.
  bool udpOffCheck = false;
  bool operator==(const AutoUserTestOffer&) const = default;
};

// What an MTU re-test came to; `running` first and `reconnecting` last.
enum class MtuRetestKind {
  running,
  measured,
  noAnswer,
  engineBusy,
  engineStarted,
  engineUnavailable,
  reconnecting
};

// "engineBusy"
constexpr std::string_view name(MtuRetestKind kind) noexcept {
  constexpr std::string_view kNames[] = {"running",       "measured",          "noAnswer",    "engineBusy",
                                         "engineStarted", "engineUnavailable", "reconnecting"};
  return kNames[static_cast<int>(kind)];
}
// "MtuRetestKind.engineBusy"
inline std::string toString(MtuRetestKind kind) { return "MtuRetestKind." + std::string(name(kind)); }

// What the diagnostics screen shows of an MTU re-test.
struct MtuRetest {
  MtuRetestKind kind = MtuRetestKind::running;
  std::optional<int> value;  // the MTU measured
  bool operator==(const MtuRetest&) const = default;
};

// The advice beside a manual MTU.
struct ManualMtuAdvice {
  std::optional<MtuRecommendation> recommendation;
  std::optional<int> liveMtu;  // what the running tunnel uses
  bool networkKnown = false;   // the advice is for an identified network
  bool operator==(const ManualMtuAdvice&) const = default;
};

}  // namespace qb::app

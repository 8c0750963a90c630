#pragma once

// The one picture of the connection that every screen and the tray show: an
// immutable value, replaced whole on every change. `copyWith` keeps what it
// is not given; the twelve fields that may be absent can also be cleared, so
// that keeping a field and clearing it are told apart.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/connection/view_records.hpp"
#include "qb_core/account/account_info.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/experiment/experiment_lifecycle.hpp"
#include "qb_core/net/proxy_check.hpp"
#include "qb_core/optimizer/lane_notes.hpp"
#include "qb_core/optimizer/test_budget.hpp"
#include "qb_core/servers/connect_mode.hpp"

namespace qb::app {

// Who asked for a connect. No connect of this system is made with
// `wakeRecovery`: it exists so that the checks that compare with it compile
// the same as on builds that do.
enum class ConnectOrigin { manual, startupAutoConnect, wakeRecovery };
inline constexpr std::string_view kConnectOriginNames[] = {"manual", "startupAutoConnect", "wakeRecovery"};

// Why the last connect failed; the screens own the texts.
enum class ConnectError {
  invalidCredentials,
  noServerReachable,
  proxyFailed,
  engine,
  sessionsLimit,
  serverBusy,
  accessDenied,
  remoteDisconnect,
  captivePortal,
  noInternet,
  restrictedFailed,
  noTransport,
  restrictedCertificate,
  engineIncompatible,
  clientCannotVerifyName,
  clientUnprotected,
  firewallOff,
  brokenInstall,
};
inline constexpr std::string_view kConnectErrorNames[] = {"invalidCredentials",
                                                          "noServerReachable",
                                                          "proxyFailed",
                                                          "engine",
                                                          "sessionsLimit",
                                                          "serverBusy",
                                                          "accessDenied",
                                                          "remoteDisconnect",
                                                          "captivePortal",
                                                          "noInternet",
                                                          "restrictedFailed",
                                                          "noTransport",
                                                          "restrictedCertificate",
                                                          "engineIncompatible",
                                                          "clientCannotVerifyName",
                                                          "clientUnprotected",
                                                          "firewallOff",
                                                          "brokenInstall"};

std::string_view name(ConnectOrigin origin) noexcept;
std::string_view name(ConnectError error) noexcept;
// "ConnectOrigin.manual", "ConnectError.engine"
std::string toString(ConnectOrigin origin);
std::string toString(ConnectError error);

// The Automatic plan's UDP acceleration note and when it ends (epoch ms).
using AutoUdpNoteUntil = std::pair<AutoUdpNote, std::optional<std::int64_t>>;
using ServerLatencies = std::map<std::string, std::optional<std::chrono::milliseconds>>;

// Clears an optional field in `copyWith`.
struct ClearField {};
inline constexpr ClearField kClear{};

// One optional field's change: keep (the default), set, or clear. A bare
// `std::nullopt` is refused, since it could mean either.
template <class T>
class OptionalChange {
 public:
  OptionalChange() = default;
  OptionalChange(T value) : _change(std::optional<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  OptionalChange(std::optional<T> value) : _change(std::move(value)) {}     // NOLINT: empty clears
  OptionalChange(ClearField) : _change(std::optional<T>()) {}               // NOLINT
  OptionalChange(std::nullopt_t) = delete;

  void applyTo(std::optional<T>& field) const {
    if (_change) field = *_change;
  }

 private:
  std::optional<std::optional<T>> _change;
};

struct ConnectionViewState {
  VpnStatus vpn;
  std::optional<AccountInfo> account;
  bool accountStale = true;
  ServerLatencies latencies;
  std::optional<std::string> selectedServerId;
  std::optional<ConnectError> error;
  std::optional<ProxyCheck> proxyCheck;
  bool proxyBypassed = false;
  bool busy = false;
  bool testing = false;
  bool settingUp = false;
  bool trafficWarmingUp = false;
  ConnectMode mode = ConnectMode::normal;
  std::optional<RestrictedOffer> offer;
  std::optional<RestrictedProgress> progress;
  std::optional<AutoUserTestOffer> userTest;
  std::optional<ExperimentRefusal> userTestRefusal;
  std::optional<AutoUdpNoteUntil> autoUdp;
  std::optional<AutoTestWait> autoTestWait;
  std::optional<AutoTestBudget> autoBudget;
  SessionLaneNotes laneNotes;
  std::optional<MtuRetest> mtuRetest;

  // What `copyWith` changes; every member left as it is keeps its field.
  struct Changes {
    std::optional<VpnStatus> vpn{};
    OptionalChange<AccountInfo> account{};
    std::optional<bool> accountStale{};
    std::optional<ServerLatencies> latencies{};
    OptionalChange<std::string> selectedServerId{};
    OptionalChange<ConnectError> error{};
    OptionalChange<ProxyCheck> proxyCheck{};
    std::optional<bool> proxyBypassed{};
    std::optional<bool> busy{};
    std::optional<bool> testing{};
    std::optional<bool> settingUp{};
    std::optional<bool> trafficWarmingUp{};
    std::optional<ConnectMode> mode{};
    OptionalChange<RestrictedOffer> offer{};
    OptionalChange<RestrictedProgress> progress{};
    OptionalChange<AutoUserTestOffer> userTest{};
    OptionalChange<ExperimentRefusal> userTestRefusal{};
    OptionalChange<AutoUdpNoteUntil> autoUdp{};
    OptionalChange<AutoTestWait> autoTestWait{};
    OptionalChange<AutoTestBudget> autoBudget{};
    std::optional<SessionLaneNotes> laneNotes{};
    OptionalChange<MtuRetest> mtuRetest{};
  };

  ConnectionViewState copyWith(const Changes& changes) const;
};

// Why the user side ended a session.
struct SessionStop {
  SessionEndCause cause = SessionEndCause::unknown;
  std::string detail;
  bool operator==(const SessionStop&) const = default;

  static SessionStop user() { return {SessionEndCause::user, "user"}; }
  static SessionStop appReconnect() { return {SessionEndCause::unknown, "app_reconnect"}; }
  static SessionStop logout() { return {SessionEndCause::user, "logout"}; }
  static SessionStop killSwitchOff() { return {SessionEndCause::killswitch, "killswitch_off"}; }
  static SessionStop invalidCredentials() { return {SessionEndCause::authFailed, "invalid_credentials"}; }
};

}  // namespace qb::app

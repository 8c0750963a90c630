#pragma once

// What the app does when the engine ends a session with an error: the
// failure is classified and recorded (the session's record, and for a route
// that failed before connecting the network's endpoint memory and the day
// bands), then it stops for good with an error for the user, is retried
// after a delay from one of three schedules, is retried at once on another
// TCP port (the retries are ErrorRetries'), or is left to restricted mode.
// It keeps no state of its own: what an error leaves behind is the
// retries', the view's or the session's. Restricted mode, the account check,
// the connected intent and the records beyond the session are the
// controller's (its hooks).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/account_checks.hpp"
#include "app/connection/controller_context.hpp"
#include "app/connection/controller_records.hpp"
#include "app/connection/error_retries.hpp"
#include "app/connection/road_records.hpp"
#include "app/connection/session.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/net/proxy_config.hpp"
#include "qb_core/ranking/error_class.hpp"
#include "qb_core/ranking/server_bands.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::app {

// What an engine error asks of the flows beside it.
struct EngineErrorsHooks {
  // The session's record into the history.
  std::function<void(Session&)> save;
  // A session that failed before it connected (the passive sweep hears
  // of it).
  std::function<void()> connectFailed;
  // The endpoint memory changed: its save is due.
  std::function<void()> scheduleMemorySave;
  // The server's day band, for the record's server or `serverId`.
  std::function<void(const DiagnosticsEntry&, BandOutcome, const std::optional<std::string>& serverId)>
      recordBand;
  // The user's standing wish to be connected, dropped.
  std::function<void()> clearConnectedIntent;
  // Restricted mode: ended, the next road skipping failed ports, and a
  // restricted session's failure moving its walk on.
  std::function<void(bool connected)> endRestricted;
  std::function<void(const AttemptRef&, RouteSet skip)> scheduleRestrictedRetry;
  std::function<void(const std::shared_ptr<Session>&, const VpnStatus&, const std::string& code, ErrorClass)>
      restrictedFailure;
  // The proxy a check goes through now, and the stored account checked
  // through it.
  std::function<boost::asio::awaitable<std::optional<ProxyConfig>>()> proxy;
  std::function<boost::asio::awaitable<bool>(std::optional<ProxyConfig>)> refreshAccount;
};

class EngineErrors {
 public:
  using Hooks = EngineErrorsHooks;
  struct Parts {
    ErrorRetries& retries;
    const AccountChecks& accounts;
  };

  EngineErrors(const ControllerContext& ctx, Parts parts, Hooks hooks);
  EngineErrors(const EngineErrors&) = delete;
  EngineErrors& operator=(const EngineErrors&) = delete;

  // Classifies the error of an ended session, records it and chooses its
  // handler: a final stop, a timed retry, another port, or restricted mode.
  // Nothing for a session of an attempt that is no longer current.
  void onEngineError(const std::shared_ptr<Session>& session, const VpnStatus& status);
  // The session ended within 2 s of its hand-over, never connected, in the
  // present generation.
  bool instantDrop(const Session& session, const VpnStatus& status) const;

  // ---- the final stops --------------------------------------------------------
  // Stops now (the intent, the retries, restricted mode, the error shown);
  // the returned check of the account follows, its last line "access
  // denied: device" while the denial still stands.
  boost::asio::awaitable<void> onAccessDenied(VpnStatus status);
  // The helper refused to connect: the unprotected client or the name it
  // cannot verify, no retry.
  void onClientRefused(const VpnStatus& status);
  void onFirewallOff(const VpnStatus& status);
  void onBrokenInstall(const VpnStatus& status);

  // ---- the routes an error names ------------------------------------------------
  // The session's port, as the next road skips it.
  static FailedRoute failedRoute(const Session& session);
  // The address of the same server beside a name that failed: the memory
  // blames the address the name resolved to. None for an address, or a
  // name without one.
  static std::optional<ServerEndpoint> ipBesideName(const ServerEndpoint& endpoint,
                                                    const std::vector<ServerEndpoint>& endpoints);

 private:
  // The failure into the session's record and, for a route that failed
  // before connecting, into the network's memory and day bands.
  void _record(Session& s, const VpnStatus& status, const std::string& code, ErrorClass cls);
  // A never-connected session that found its port unreachable: the next
  // try skips every port that failed in this attempt. False: no retry.
  bool _portRetry(const Session& s, const std::string& code);
  void _finalStop(const VpnStatus& status, ConnectError error, const std::string& line);
  // The account check after an access denial, and its last line.
  static boost::asio::awaitable<void> _checkAccount(const EngineErrors* self, std::int64_t generation);

  const ControllerContext& _ctx;
  ErrorRetries& _retries;
  const AccountChecks& _accounts;
  Hooks _hooks;
};

}  // namespace qb::app

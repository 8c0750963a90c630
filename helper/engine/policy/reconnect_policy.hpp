#pragma once

// Which entry a session run tries next and how long it waits first: the
// order of the first pass, the reconnect cycle after a loss, and exponential
// backoff with jitter. Pure logic: no timers, the caller waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/servers/vpn_server.hpp"

namespace qb::helper {

// One way to reach one server.
struct ReconnectEndpoint {
  std::string serverId;
  std::string dial;     // address or host name to dial
  std::string tlsName;  // name checked on the server's certificate
  int port = 443;
  bool relay = false;  // reaches the server through a relay

  // The server's id, host and port; its TLS name, else its host; no relay.
  static ReconnectEndpoint fromServer(const VpnServer& server);
  // Id and label the server id, host the dial, no TLS name.
  VpnServer server() const;
  // "ReconnectEndpoint(buc-1, 1.2.3.4:443, relay)"
  std::string toString() const;

  bool operator==(const ReconnectEndpoint&) const = default;
  std::size_t hash() const noexcept;
};

// A value in [0, 1).
using JitterSource = std::function<double()>;

// The next double in [0, 1) of one pseudo-random generator per thread, made
// at first use.
double randomJitter();

// The backoff delay of a step: a base doubling from 1 s per step up to 180 s
// (reached at step 8), less up to a fifth of it by the jitter. A jitter that
// is NaN or negative counts as 0, one of 1 or more as 0.999999.
std::int64_t retryDelayMs(std::int64_t step, double jitter) noexcept;
std::chrono::milliseconds retryDelay(std::int64_t step, double jitter) noexcept;

struct ReconnectStep {
  std::chrono::milliseconds delay;
  ReconnectEndpoint endpoint;
};

struct ReconnectAttempt {
  std::chrono::milliseconds delay;
  VpnServer server;
};

// One per session run. Server-pair mode alternates the request's two servers
// two tries each; endpoint mode cycles through an entry list, direct entries
// before relays, the one that last connected first.
class ReconnectPolicy {
 public:
  // Server-pair mode. Without a jitter source the policy uses randomJitter.
  ReconnectPolicy(VpnServer primary, VpnServer fallback, JitterSource jitter = {});
  // Endpoint mode; std::invalid_argument "endpoints: must not be empty" for
  // an empty list.
  static ReconnectPolicy endpoints(const std::vector<ReconnectEndpoint>& entries, JitterSource jitter = {});

  // The order of the first pass: the two servers, or the direct entries then
  // the relays.
  std::vector<ReconnectEndpoint> attemptOrder() const;
  // The wait before the next reconnect try and the entry to try; each call
  // grows the backoff until its cap.
  ReconnectStep nextEndpoint();
  ReconnectAttempt nextAttempt();
  // The next entry without growing the backoff.
  ReconnectEndpoint skipEndpoint();
  // After a successful connection: the backoff and the cycle start again; in
  // endpoint mode the entry that connected leads its list, and a direct one
  // takes the relays out of the cycle.
  void reset(const std::optional<ReconnectEndpoint>& connected = std::nullopt);
  // The next delay is the shortest again; the cycle goes on where it was.
  void restartBackoff() noexcept;

  const VpnServer& primary() const noexcept { return _primary; }
  const VpnServer& fallback() const noexcept { return _fallback; }
  std::int64_t attempts() const noexcept { return _attempts; }
  std::int64_t backoffStep() const noexcept { return _backoffStep; }
  bool directOnly() const noexcept { return _directOnly; }
  bool endpointMode() const noexcept { return _direct.has_value(); }
  // Endpoint mode: the entries that nextEndpoint walks; empty otherwise.
  std::vector<ReconnectEndpoint> cycle() const;

 private:
  ReconnectPolicy(VpnServer primary, VpnServer fallback, JitterSource jitter,
                  std::vector<ReconnectEndpoint> direct, std::vector<ReconnectEndpoint> relays);

  std::chrono::milliseconds nextDelay();

  VpnServer _primary;
  VpnServer _fallback;
  JitterSource _jitter;
  std::int64_t _attempts = 0;
  std::int64_t _backoffStep = 0;
  // Both set in endpoint mode, both none in server-pair mode.
  std::optional<std::vector<ReconnectEndpoint>> _direct;
  std::optional<std::vector<ReconnectEndpoint>> _relays;
  std::int64_t _cursor = 0;
  bool _directOnly = false;
};

}  // namespace qb::helper

template <>
struct std::hash<qb::helper::ReconnectEndpoint> {
  std::size_t operator()(const qb::helper::ReconnectEndpoint& e) const noexcept { return e.hash(); }
};

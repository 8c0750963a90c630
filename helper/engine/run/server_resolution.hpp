#pragma once

// The system resolver of the tunnel engine (IPv4 only, a time limit, the last
// good answer per name and the service's own servers as fallbacks), and the
// choice of one entry per server for a run.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/engine/policy/reconnect_policy.hpp"
#include "helper/engine/ports/host_resolver.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper {

// Lower-case host name to the IPv4 addresses of its server.
using KnownIps = std::map<std::string, std::vector<std::string>>;

// Per server id, the dials of its address endpoints in table order; each name
// endpoint of a server that has some maps its lower-cased name to them (a
// later entry of the same name wins).
KnownIps knownIpsByName(const std::vector<ServerEndpoint>& table);
// knownIpsByName of the built-in endpoints, computed once.
const KnownIps& kKnownServerIps();

class SystemHostResolver final : public HostResolver {
 public:
  // The addresses of a name, or an error; cancelled when the limit passes.
  using LookUp = std::function<boost::asio::awaitable<std::vector<std::string>>(std::string host)>;

  static constexpr rt::LoopClock::duration kLimit = std::chrono::seconds(5);
  // Names whose last good answer is kept; the oldest goes first beyond it, so
  // names asked by local users cannot grow the helper without end.
  static constexpr std::size_t kCacheLimit = 1024;

  // The system's IPv4 look-up on a worker thread, and the built-in table.
  SystemHostResolver();
  // Empty `lookUp`: the system's.
  SystemHostResolver(LookUp lookUp, KnownIps knownIps, rt::LoopClock::duration limit = kLimit);

  // An IPv4 literal is its own answer and an IPv6 one has none, without a
  // look-up. A name's IPv4 answers within the limit are kept and returned;
  // when there are none (an error, the limit, only IPv6 addresses) the last
  // good answer for exactly this text, else the built-in addresses of the
  // lower-cased name, else nothing. Never throws.
  boost::asio::awaitable<std::vector<std::string>> resolve(std::string host) override;

 private:
  // Shared with every resolve under way, so one that ends after the
  // resolver is gone touches nothing freed.
  struct State;
  static boost::asio::awaitable<std::vector<std::string>> resolveWith(std::shared_ptr<State> state,
                                                                      std::string host);
  std::shared_ptr<State> _state;
};

// At most one entry per server id, servers in order of first appearance: each
// server's first wanted entry, else its first entry.
std::vector<ReconnectEndpoint> onePerServer(const std::vector<ReconnectEndpoint>& entries,
                                            const std::function<bool(const ReconnectEndpoint&)>& wanted);

}  // namespace qb::helper

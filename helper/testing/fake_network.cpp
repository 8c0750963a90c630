/*
 * Plays the host's routes, tunnel adapter, DHCP client and DNS as plain fields that a test can set
 * and read. Each operation first awaits _enter, which counts the call and applies the delay, hold
 * or failure scripted under the operation's name, and changes the host fields only after that. The
 * scripts live in one map of rules, filled on first use. Some operations note their arguments
 * before _enter, so those records include calls that later fail.
 */
#include "helper/testing/fake_network.hpp"

#include <array>
#include <stdexcept>

#include "helper/platform/network_errors.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper::testing {

namespace {

// The names _rule accepts. An operation whose name is not listed here throws std::invalid_argument
// from _enter as soon as it is called.
constexpr std::array<std::string_view, 23> kOperations{"physicalRoute",
                                                       "pinHostRoutes",
                                                       "unpinHostRoutes",
                                                       "restoreHostRoutes",
                                                       "routeLaneDials",
                                                       "unrouteLaneDials",
                                                       "tunnelInterfaceExists",
                                                       "setTunnelMac",
                                                       "startDhcp",
                                                       "waitForLease",
                                                       "stopDhcp",
                                                       "bringUp",
                                                       "bringDown",
                                                       "setMtu",
                                                       "counters",
                                                       "checkSetup",
                                                       "applyDns",
                                                       "restoreDns",
                                                       "holdDns",
                                                       "releaseDnsHold",
                                                       "probePath",
                                                       "recoverAfterCrash",
                                                       "renewAfterRecovery"};

}  // namespace

// The MAC, the MTU, pinsAsked and laneDestinations are not looked at; a lane counts as left over
// through laneRouted alone.
bool FakeNetwork::clean() const {
  return pinned.empty() && !laneRouted && !dhcpRunning && !upLease && dnsServers.empty() && dnsHeld.empty();
}

FakeNetwork::Rule& FakeNetwork::_rule(std::string_view operation) {
  bool known = false;
  for (auto name : kOperations) known = known || name == operation;
  if (!known) {
    throw std::invalid_argument("FakeNetwork has no operation \"" + std::string(operation) + "\"");
  }
  // Rules are never erased and map nodes do not move, so a returned reference stays valid while
  // other rules are added.
  auto found = _rules.find(operation);
  if (found == _rules.end()) found = _rules.emplace(std::string(operation), Rule{}).first;
  return found->second;
}

void FakeNetwork::failWith(std::string_view operation, std::string message, Failure kind) {
  auto& rule = _rule(operation);
  rule.failure = std::move(message);
  rule.kind = kind;
  rule.once = false;
}

// Shares the single failure slot with failWith, so it replaces a standing failure, which does not
// come back after the one throw.
void FakeNetwork::failOnce(std::string_view operation, std::string message, Failure kind) {
  auto& rule = _rule(operation);
  rule.failure = std::move(message);
  rule.kind = kind;
  rule.once = true;
}

void FakeNetwork::hang(std::string_view operation) {
  auto& rule = _rule(operation);
  // An existing gate is kept: calls already waiting hold copies of it, and a new one would leave
  // them out of reach of release.
  if (!rule.gate) rule.gate.emplace();
}

// Lets go all calls waiting at the gate, and clears it so that later calls pass.
void FakeNetwork::release(std::string_view operation) {
  auto& rule = _rule(operation);
  if (!rule.gate) return;
  rule.gate->complete();
  rule.gate.reset();
}

// A duration of zero turns the delay off again; heal does not.
void FakeNetwork::slow(std::string_view operation, rt::LoopClock::duration d) { _rule(operation).delay = d; }

void FakeNetwork::heal(std::string_view operation) {
  release(operation);
  _rule(operation).failure.reset();
}

// Reads the map without _rule, so a misspelt name gives 0 here instead of an exception.
int FakeNetwork::calls(std::string_view operation) const {
  auto found = _rules.find(operation);
  return found == _rules.end() ? 0 : found->second.calls;
}

int FakeNetwork::waiting(std::string_view operation) const {
  auto found = _rules.find(operation);
  return found == _rules.end() ? 0 : found->second.waiting;
}

// The name is taken by value so that it lives in the coroutine frame across the waits. The order
// is count, delay, hold, failure, each step reading the rule afresh.
boost::asio::awaitable<void> FakeNetwork::_enter(std::string operation) {
  auto& rule = _rule(operation);
  ++rule.calls;
  if (const auto delay = rule.delay; delay > rt::LoopClock::duration::zero()) co_await rt::sleepFor(delay);
  // Looked up after the delay, so a hang set while the call was sleeping still holds it.
  if (auto& held = _rule(operation); held.gate) {
    auto gate = *held.gate;
    ++held.waiting;
    try {
      co_await gate.wait();
    } catch (...) {
      // A wait that ends in an exception, such as a cancellation, must leave the count too, or
      // waiting() would stay too high.
      --_rule(operation).waiting;
      throw;
    }
    --_rule(operation).waiting;
  }
  // Read after the hold, so a failure scripted while the call was waiting applies to it.
  auto& after = _rule(operation);
  if (!after.failure) co_return;
  std::string message = *after.failure;
  const Failure kind = after.kind;
  // Cleared before the throw: of two held calls released together, the first to get here fails and
  // the other goes on.
  if (after.once) after.failure.reset();
  switch (kind) {
    case Failure::step:
      throw NetworkStepFailed(message);
    case Failure::setup:
      throw NetworkSetupException(message);
    case Failure::error:
      break;
  }
  throw std::runtime_error(message);
}

boost::asio::awaitable<std::optional<PhysicalRoute>> FakeNetwork::physicalRoute() {
  co_await _enter("physicalRoute");
  co_return route;
}

boost::asio::awaitable<void> FakeNetwork::pinHostRoutes(std::set<std::string> ipv4s, PhysicalRoute) {
  co_await _enter("pinHostRoutes");
  // Replaces the earlier pins instead of adding to them. The set is copied here because the next
  // line moves it.
  pinned = ipv4s;
  pinsAsked = std::move(ipv4s);
}

boost::asio::awaitable<void> FakeNetwork::unpinHostRoutes() {
  co_await _enter("unpinHostRoutes");
  pinned.clear();
  // Forgotten as well, so that a later restoreHostRoutes finds nothing to put back.
  pinsAsked.clear();
}

boost::asio::awaitable<int> FakeNetwork::restoreHostRoutes(PhysicalRoute) {
  co_await _enter("restoreHostRoutes");
  int restored = 0;
  // insert reports whether the address was absent, so the sum counts real repairs: with A, B and C
  // asked for and only A pinned, the result is 2.
  for (const auto& address : pinsAsked) restored += pinned.insert(address).second ? 1 : 0;
  co_return restored;
}

boost::asio::awaitable<std::string> FakeNetwork::routeLaneDials(std::set<std::string> ipv4s,
                                                                PhysicalRoute physical) {
  co_await _enter("routeLaneDials");
  // Checked before the lane fields change, so a route without a source address leaves the earlier
  // lane state standing.
  if (!physical.source) {
    throw std::runtime_error("no physical source address on " + physical.device + " for WSS CDN lane");
  }
  laneDestinations = std::move(ipv4s);
  laneRouted = true;
  co_return *physical.source;
}

boost::asio::awaitable<void> FakeNetwork::unrouteLaneDials() {
  co_await _enter("unrouteLaneDials");
  laneDestinations.clear();
  laneRouted = false;
}

boost::asio::awaitable<bool> FakeNetwork::tunnelInterfaceExists() {
  co_await _enter("tunnelInterfaceExists");
  co_return adapterExists;
}

boost::asio::awaitable<void> FakeNetwork::setTunnelMac(Mac value) {
  co_await _enter("setTunnelMac");
  mac = value;
}

boost::asio::awaitable<void> FakeNetwork::startDhcp() {
  co_await _enter("startDhcp");
  dhcpRunning = true;
  // The lease delay is measured from here, so starting again restarts it.
  _dhcpStartedAt = rt::LoopClock::now();
}

boost::asio::awaitable<std::optional<DhcpLease>> FakeNetwork::waitForLease(std::chrono::nanoseconds limit,
                                                                           std::function<bool()> cancelled) {
  co_await _enter("waitForLease");
  // Taken after _enter, so time spent in a scripted delay or hold does not use up the limit.
  auto deadline = rt::LoopClock::now() + limit;
  // With a lease delay of 600 ms and a wait begun together with startDhcp, the looks fall at 0,
  // 250, 500 and 750 ms and the last one finds it. A limit of 700 ms ends without a lease, and a
  // limit of zero never looks.
  while (rt::LoopClock::now() < deadline) {
    // Comes before the lease check, so a cancelled wait gives no lease even when one is ready.
    if (cancelled && cancelled()) co_return std::nullopt;
    if (dhcpRunning && offer && _dhcpStartedAt && rt::LoopClock::now() >= *_dhcpStartedAt + leaseDelay) {
      co_return offer;
    }
    co_await rt::sleepFor(kLeasePoll);
  }
  co_return std::nullopt;
}

// Stops the client only; an address already on the adapter stays in upLease until bringDown.
boost::asio::awaitable<void> FakeNetwork::stopDhcp() {
  co_await _enter("stopDhcp");
  dhcpRunning = false;
  _dhcpStartedAt.reset();
}

boost::asio::awaitable<void> FakeNetwork::bringUp(DhcpLease lease, StepLimit limit) {
  // Noted before _enter, so a failed or held call shows its limit too.
  bringUpLimits.push_back(limit);
  co_await _enter("bringUp");
  upLease = std::move(lease);
}

boost::asio::awaitable<void> FakeNetwork::bringDown() {
  co_await _enter("bringDown");
  upLease.reset();
}

boost::asio::awaitable<void> FakeNetwork::setMtu(int value) {
  mtuSets.push_back(value);
  co_await _enter("setMtu");
  mtu = value;
}

boost::asio::awaitable<TrafficCounters> FakeNetwork::counters() {
  co_await _enter("counters");
  co_return traffic;
}

boost::asio::awaitable<void> FakeNetwork::checkSetup() { co_await _enter("checkSetup"); }

boost::asio::awaitable<void> FakeNetwork::applyDns(std::vector<std::string> servers, StepLimit limit) {
  dnsLimits.push_back(limit);
  co_await _enter("applyDns");
  // An empty list leaves the servers in force as they are; restoreDns is what clears them.
  if (!servers.empty()) dnsServers = std::move(servers);
}

boost::asio::awaitable<void> FakeNetwork::restoreDns() {
  co_await _enter("restoreDns");
  dnsServers.clear();
  // Restoring ends the hold as well, while releaseDnsHold leaves the applied servers alone.
  dnsHeld.clear();
}

boost::asio::awaitable<void> FakeNetwork::holdDns() {
  co_await _enter("holdDns");
  // Adds the servers applied at this moment to those already held; servers applied later are not
  // held until the next call.
  dnsHeld.insert(dnsServers.begin(), dnsServers.end());
}

boost::asio::awaitable<void> FakeNetwork::releaseDnsHold() {
  co_await _enter("releaseDnsHold");
  dnsHeld.clear();
}

boost::asio::awaitable<PathProbeResult> FakeNetwork::probePath(int payloadSize, std::string target) {
  co_await _enter("probePath");
  // Recorded after _enter, so a probe that fails there is seen in calls but not in probes. The
  // target is copied, since the real probe may take it next.
  probes.emplace_back(payloadSize, target);
  if (realProbe) co_return co_await realProbe->probePath(payloadSize, std::move(target));
  co_return probeAnswer;
}

boost::asio::awaitable<void> FakeNetwork::recoverAfterCrash() {
  co_await _enter("recoverAfterCrash");
  ++recoveries;
  // pinsAsked is kept, unlike in unpinHostRoutes, so a later restoreHostRoutes can put the pins
  // back.
  pinned.clear();
  laneDestinations.clear();
  laneRouted = false;
  dnsServers.clear();
  upLease.reset();
}

// Changes no host field; a test sees it through calls and can script its delay, hold or failure.
boost::asio::awaitable<void> FakeNetwork::renewAfterRecovery() { co_await _enter("renewAfterRecovery"); }

}  // namespace qb::helper::testing

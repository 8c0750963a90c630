/*
 * Builds the engine on fakes and hooks into it at two points: each status as it is emitted, and
 * each dial of the VPN client. Both hooks compare the fakes' state at that very moment with what
 * the engine promises, and collect mismatches instead of failing at once. The destructor turns
 * those still there into test failures. Operations are spawned on the harness's own loop and make
 * progress only while a test drives it.
 */
#include "helper/testing/engine_harness.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "qb_core/runtime/spawn.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::helper::testing {

namespace asio = boost::asio;

EngineHarness::EngineHarness(std::function<void(EngineDeps&)> adjust) {
  EngineDeps deps = fakeDeps(_io.get_executor());
  deps.selfPath = "/usr/sbin/quillbarrow-helper";
  deps.installSecret = [] { return std::vector<std::uint8_t>(32, 7); };
  // Reads the member at each call, so a test can set or clear the id after the engine is built.
  deps.macInstallId = [this] {
    if (!macInstallId) throw std::runtime_error("no install id");
    return *macInstallId;
  };
  // A fixed value keeps jittered delays the same in every run.
  deps.jitter = [] { return 0.5; };
  // Runs before the observer is set, so a test's changes cannot replace the status checks.
  if (adjust) adjust(deps);
  deps.statusObserver = [this, life = _observing.view()](const VpnStatus& s) {
    // The token dies before _violations and the engine do. Without this test, a status emitted
    // while the engine is torn down would write to a destroyed list.
    if (!life.alive()) return;
    emitted.push_back(s);
    _check(s);
  };
  engine = std::make_unique<TunnelEngine>(std::move(deps));
  _delivery = engine->status().listen([this](const VpnStatus& s) { delivered.push_back(s); });
  // Set after the engine exists, because _checkDial reads the session through it.
  backend->onConnect = [this](const AccountSpec& account) { _checkDial(account); };
}

EngineHarness::~EngineHarness() {
  // Reports every violation, not just the first, since ADD_FAILURE does not stop the test.
  for (const auto& v : _violations) ADD_FAILURE() << v;
  EXPECT_EQ(view().publisher().badTransitions(), 0) << "the engine published a transition it never makes";
}

ConnectRequest EngineHarness::request(bool killSwitch, std::string host) {
  ConnectRequest r;
  r.primary.id = "buc-1";
  r.primary.host = host;
  r.primary.port = 443;
  r.fallback.id = "buc-2";
  r.fallback.host = "198.51.100.8";
  r.fallback.port = 443;
  r.username = "alice";
  r.password = "correct horse";
  r.killSwitch = killSwitch;
  return r;
}

void EngineHarness::settle() { qb::testing::settle(_io); }

void EngineHarness::advance(rt::LoopClock::duration d) { qb::testing::advance(_io, d); }

bool EngineHarness::runUntil(VpnState state, rt::LoopClock::duration deadline) {
  // A status emitted earlier does not count: waiting for connected while already connected needs a
  // new connected status.
  const std::size_t from = emitted.size();
  return qb::testing::driveUntil(
      _io,
      [&] {
        // Walks by index because driving the loop appends to the vector and may move its elements.
        for (std::size_t i = from; i < emitted.size(); ++i)
          if (emitted[i].state == state) return true;
        return false;
      },
      deadline);
}

std::shared_ptr<EngineHarness::Call> EngineHarness::start(asio::awaitable<void> op) {
  auto call = std::make_shared<Call>();
  // The handler shares the Call, so the result has a place to go even if the test drops its
  // pointer. An exception is stored, not rethrown; the test has to look at error.
  asio::co_spawn(_io, std::move(op), [call](std::exception_ptr e) {
    call->done = true;
    call->error = e;
  });
  return call;
}

std::shared_ptr<EngineHarness::Call> EngineHarness::connect(ConnectRequest request,
                                                            std::optional<int> transports, bool tcpOnly) {
  return start(engine->connect(std::move(request), transports, tcpOnly));
}

std::vector<VpnState> EngineHarness::states() const {
  std::vector<VpnState> out;
  for (const auto& s : emitted) out.push_back(s.state);
  return out;
}

void EngineHarness::_violation(const std::string& where, const std::string& what) {
  _violations.push_back(where + ": " + what);
}

void EngineHarness::_check(const VpnStatus& status) {
  const std::string where = "after " + status.toString();
  const auto session = view().session();
  // What the current session requested, while held is what the engine keeps blocked regardless of
  // a session. With no session, only held can justify a block.
  const bool asked = session && session->request.killSwitch;
  const bool held = view().killSwitch().held();
  switch (status.state) {
    case VpnState::disconnected:
      if (killSwitch->blocking() && !held) _violation(where, "a block stands that is not held");
      if (!network->clean()) _violation(where, "the host still carries the session");
      if (backend->sessionHost()) _violation(where, "the VPN client still has a session");
      if (bridges->listening() > 0) _violation(where, "a CDN bridge still listens");
      if (bridges->guardPort) _violation(where, "the port guard still holds a bridge port");
      break;
    case VpnState::connected:
      if (asked && !killSwitch->blocking()) _violation(where, "the kill switch was asked for and is not on");
      if (!network->upLease) _violation(where, "no tunnel address and routes");
      // Checked only when the lease names DNS servers; a lease without them leaves nothing to
      // route.
      if (network->upLease && !network->upLease->dnsServers.empty() && network->dnsServers.empty())
        _violation(where, "DNS does not go through the tunnel");
      if (!backend->sessionHost()) _violation(where, "no VPN session");
      break;
    case VpnState::reconnecting:
      // Between tries the block must stand for either reason, or traffic would leave outside the
      // tunnel during the gap.
      if ((asked || held) && !killSwitch->blocking()) _violation(where, "the block did not stay");
      if (session && session->request.killSwitch && network->pinned.empty())
        _violation(where, "the server pins did not stay");
      break;
    case VpnState::error:
      if (killSwitch->blocking() && !held)
        _violation(where, "a block stands that the keep rule did not keep");
      // Names each host change separately; a block that is held may outlive the error, but these
      // may not.
      if (network->dhcpRunning || network->upLease || !network->dnsServers.empty() ||
          !network->pinned.empty())
        _violation(where, "the session's host changes are still in place");
      if (backend->sessionHost()) _violation(where, "the VPN client still has a session");
      if (bridges->listening() > 0) _violation(where, "a CDN bridge still listens");
      if (bridges->guardPort) _violation(where, "the port guard still holds a bridge port");
      break;
    // The host is partly changed in these states, so nothing is checked here; _checkDial covers
    // the moment of the dial.
    case VpnState::connecting:
    case VpnState::disconnecting:
      break;
  }
}

void EngineHarness::_checkDial(const AccountSpec& account) {
  const auto session = view().session();
  const std::string where = "as the VPN client dials " + account.host;
  // Returns at once, as the checks below read the session's request.
  if (!session) return _violation(where, "no session");
  if (session->request.killSwitch && !killSwitch->blocking())
    _violation(where, "the kill switch was asked for and the block is not in place");
  // Through a proxy the client reaches the proxy, not the server.
  const std::string& first = session->request.proxy ? session->request.proxy->host() : account.host;
  // Pins are looked up by address text, so a first hop given as a host name is not checked.
  if (isIpv4Literal(first) && !network->pinned.count(first))
    _violation(where, "the first hop is not pinned to the physical route");
}

}  // namespace qb::helper::testing

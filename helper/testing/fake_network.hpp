#pragma once

// The host network for engine tests, as state: what is pinned and lane-routed,
// the DHCP client and its lease, the adapter's address, MAC and MTU, and the
// DNS servers in force. Any operation (named as its method) can be made to
// fail or to hang until the test releases it; a failing or held call changes
// nothing before it goes on.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/platform/dns_config.hpp"
#include "helper/platform/host_routes.hpp"
#include "helper/platform/network_recovery.hpp"
#include "helper/platform/path_probe.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/completer.hpp"

namespace qb::helper::testing {

class FakeNetwork : public HostRoutes,
                    public TunnelLink,
                    public DnsConfig,
                    public PathProbe,
                    public NetworkRecovery {
 public:
  // The physical default route physicalRoute answers (none: no network).
  std::optional<PhysicalRoute> route = PhysicalRoute{"192.0.2.1", "eth0", "192.0.2.10"};
  // What the DHCP server offers, and how long after startDhcp (none: no answer).
  std::optional<DhcpLease> offer = DhcpLease{"10.211.0.10", 16, "10.211.0.1", {"10.211.0.1"}};
  std::chrono::nanoseconds leaseDelay{0};
  bool adapterExists = true;
  TrafficCounters traffic;
  // What probePath answers; every probe is recorded. With `realProbe` set,
  // that probe answers instead (a test's real echo in a namespace).
  PathProbeResult probeAnswer = PathProbeResult::ok;
  std::shared_ptr<PathProbe> realProbe;
  std::vector<std::pair<int, std::string>> probes;

  // The host as the operations left it.
  std::set<std::string> pinned;
  std::set<std::string> pinsAsked;  // what the last pinHostRoutes named
  std::set<std::string> laneDestinations;
  bool laneRouted = false;
  bool dhcpRunning = false;
  std::optional<DhcpLease> upLease;  // the address and routes on the adapter
  std::optional<Mac> mac;
  int mtu = 1500;
  std::vector<std::string> dnsServers;  // applied; empty once restored
  std::set<std::string> dnsHeld;        // resolvers held unreachable
  int recoveries = 0;
  // The limits bringUp and applyDns were given, call by call.
  std::vector<StepLimit> bringUpLimits;
  std::vector<StepLimit> dnsLimits;
  // The MTUs set, call by call (failed ones too).
  std::vector<int> mtuSets;

  // Nothing of a session is left on the host.
  bool clean() const;

  // What a scripted failure throws.
  enum class Failure {
    error,  // std::runtime_error
    step,   // NetworkStepFailed
    setup,  // NetworkSetupException
  };
  // Every later call of `operation` throws `kind` with `message`.
  void failWith(std::string_view operation, std::string message, Failure kind = Failure::error);
  // Only the next call does.
  void failOnce(std::string_view operation, std::string message, Failure kind = Failure::error);
  // Calls of `operation` wait until release; they then go on as usual.
  void hang(std::string_view operation);
  void release(std::string_view operation);
  // Calls of `operation` take `d` on the loop's clock before they go on.
  void slow(std::string_view operation, rt::LoopClock::duration d);
  // Ends failures and holds of `operation`, releasing held calls.
  void heal(std::string_view operation);
  // Calls made, held calls included.
  int calls(std::string_view operation) const;
  // Calls waiting in a hang now.
  int waiting(std::string_view operation) const;

  boost::asio::awaitable<std::optional<PhysicalRoute>> physicalRoute() override;
  boost::asio::awaitable<void> pinHostRoutes(std::set<std::string> ipv4s, PhysicalRoute route) override;
  boost::asio::awaitable<void> unpinHostRoutes() override;
  // Puts back what the last pinHostRoutes asked for and `pinned` lacks.
  boost::asio::awaitable<int> restoreHostRoutes(PhysicalRoute route) override;
  boost::asio::awaitable<std::string> routeLaneDials(std::set<std::string> ipv4s,
                                                     PhysicalRoute route) override;
  boost::asio::awaitable<void> unrouteLaneDials() override;

  std::string tunnelInterface() const override { return kTunnelInterface; }
  boost::asio::awaitable<bool> tunnelInterfaceExists() override;
  boost::asio::awaitable<void> setTunnelMac(Mac mac) override;
  boost::asio::awaitable<void> startDhcp() override;
  boost::asio::awaitable<std::optional<DhcpLease>> waitForLease(std::chrono::nanoseconds limit,
                                                                std::function<bool()> cancelled) override;
  boost::asio::awaitable<void> stopDhcp() override;
  boost::asio::awaitable<void> bringUp(DhcpLease lease, StepLimit limit) override;
  boost::asio::awaitable<void> bringDown() override;
  boost::asio::awaitable<void> setMtu(int mtu) override;
  boost::asio::awaitable<TrafficCounters> counters() override;

  boost::asio::awaitable<void> checkSetup() override;
  boost::asio::awaitable<void> applyDns(std::vector<std::string> servers, StepLimit limit) override;
  boost::asio::awaitable<void> restoreDns() override;
  boost::asio::awaitable<void> holdDns() override;
  boost::asio::awaitable<void> releaseDnsHold() override;

  boost::asio::awaitable<PathProbeResult> probePath(int payloadSize, std::string target) override;

  boost::asio::awaitable<void> recoverAfterCrash() override;
  boost::asio::awaitable<void> renewAfterRecovery() override;

  // How often waitForLease looks for the lease, as the real client does.
  static constexpr std::chrono::milliseconds kLeasePoll{250};

 private:
  struct Rule {
    std::optional<std::string> failure;
    Failure kind = Failure::error;
    bool once = false;
    std::optional<rt::Completer<void>> gate;
    rt::LoopClock::duration delay{0};
    int calls = 0;
    int waiting = 0;
  };
  // Counts the call, waits while it is held, then throws a scripted failure.
  boost::asio::awaitable<void> _enter(std::string operation);
  // The rule of a known operation; throws std::invalid_argument for a name
  // that is no operation, so that a typo in a test does not pass silently.
  Rule& _rule(std::string_view operation);

  std::map<std::string, Rule, std::less<>> _rules;
  std::optional<rt::LoopClock::time_point> _dhcpStartedAt;
};

}  // namespace qb::helper::testing

// The kill switch and the management-port guard against the real kernel and
// nft, shown by sending traffic, inside network namespaces that each test
// makes and always removes (nftables tables belong to their namespace, so the
// machine's own firewall is never touched). The code under test runs in a
// forked child that joined the client namespace and has private mounts.
//
//   client: eth0 198.51.100.10 ---------- peer: eth0p 198.51.100.1, and the
//                                                targets 203.0.113.7-10,
//                                                192.168.77.2
//           vpn_vpn 100.96.0.2 ---------- peer: tunp 100.96.0.1

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "helper/platform/linux/firewall/nft_kill_switch.hpp"
#include "helper/platform/linux/firewall/nft_rpc_guard.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/integration/socket_probes.hpp"
#include "process/find_executable.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
namespace fs = std::filesystem;

// Names of this file's namespaces and folders.
const std::string kNftRun = runPrefix("qbnft");

// The same connect made by a process running as nobody (65534).
Connect tcpConnectAsNobody(const std::string& ip, int port) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
    ::_exit(static_cast<int>(tcpConnect(ip, port)));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 2) throw std::runtime_error("could not become nobody");
  return static_cast<Connect>(WEXITSTATUS(status));
}

std::string name(Connect c) {
  switch (c) {
    case Connect::connected:
      return "connected";
    case Connect::refused:
      return "refused";
    case Connect::failed:
      return "failed";
  }
  return "?";
}

// The real runner; when `spoilNextLoad` is set, the next `nft -f` gets one
// more command at the end of its file that the kernel refuses, so the whole
// transaction (with its delete and re-create of the table) must be undone.
class SpoilingRunner : public SystemCommandRunner {
 public:
  bool spoilNextLoad = false;

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options = {}) override {
    if (spoilNextLoad && executable == "nft" && args.size() == 2 && args[0] == "-f") {
      spoilNextLoad = false;
      std::ofstream(args[1], std::ios::app) << "delete table inet qb_test_no_such_table\n";
    }
    co_return co_await SystemCommandRunner::run(std::move(executable), std::move(args), std::move(options));
  }
};

class NftNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!findExecutable("nft") || !findExecutable("ip")) GTEST_SKIP() << "needs nft and ip";
  }
};

// ---- the kill switch ----

TEST_F(NftNamespace, KillSwitchLetsOnlyTunnelAllowedLanAndDhcpTrafficOut) {
  ClientAndPeer nets(kNftRun + "c", kNftRun + "p");
  const Netns& client = nets.client;
  const Netns& peer = nets.peer;
  for (std::string target : {"203.0.113.7", "203.0.113.8", "203.0.113.9", "203.0.113.10", "192.168.77.2"}) {
    peer.ip({"addr", "add", target + "/32", "dev", "eth0p"});
  }
  client.ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.1"});
  client.ip({"route", "add", "192.168.77.0/24", "via", "198.51.100.1"});
  TempDir dir{kNftRun};

  inNamespace(client, [&] {
    Target allowed{"203.0.113.7", 5000, {}}, other{"203.0.113.8", 5000, {}}, never{"203.0.113.9", 5000, {}},
        lan{"192.168.77.2", 5000, {}}, lanDns{"192.168.77.2", 53, {}}, dhcp{"203.0.113.8", 67, {}},
        tunnel{"100.96.0.1", 5000, {}};
    Fd laneListener;
    std::vector<Target*> targets{&allowed, &other, &never, &lan, &lanDns, &dhcp, &tunnel};
    onThreadIn(peer.name(), [&] {
      for (auto* t : targets) t->fd = boundSocket(SOCK_DGRAM, t->ip, t->port);
      laneListener = boundSocket(SOCK_STREAM, "203.0.113.10", 8443);
    });

    boost::asio::io_context io;
    auto runner = std::make_shared<SpoilingRunner>();
    auto paths = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
    NftKillSwitch killSwitch(runner, paths);

    // Without the block everything gets through.
    EXPECT_EQ(runFor(io, killSwitch.state(), 10s), KillSwitchState::off);
    for (auto* t : targets) EXPECT_TRUE(udpPasses(*t)) << "without the block: " << t->ip << ":" << t->port;

    KillSwitchRules rules{"vpn_vpn", {"203.0.113.7"}, LaneAllow{{"203.0.113.10"}, {8443}, std::nullopt}};
    runFor(io, killSwitch.apply(rules), 30s);
    EXPECT_EQ(runFor(io, killSwitch.state(), 10s), KillSwitchState::on);

    EXPECT_TRUE(udpPasses(allowed)) << "an allowed address";
    EXPECT_FALSE(udpPasses(other)) << "an address outside the tunnel";
    EXPECT_FALSE(udpPasses(never)) << "an address outside the tunnel";
    EXPECT_TRUE(udpPasses(lan)) << "the local network";
    EXPECT_FALSE(udpPasses(lanDns)) << "DNS, also to the local network";
    EXPECT_TRUE(udpPasses(dhcp, 68)) << "DHCP from port 68";
    EXPECT_FALSE(udpPasses(dhcp)) << "port 67 from any other port";
    EXPECT_TRUE(udpPasses(tunnel)) << "the tunnel adapter";
    EXPECT_EQ(tcpConnect("203.0.113.10", 8443), Connect::connected) << "the lane, as root";
    EXPECT_EQ(tcpConnectAsNobody("203.0.113.10", 8443), Connect::failed) << "the lane, as another user";

    // Loads in a row replace the table in one transaction each: a sender
    // that never stops sees no moment without the block.
    std::atomic<bool> sending{true};
    drain(never);
    std::thread flood([&] {
      Fd sender(::socket(AF_INET, SOCK_DGRAM, 0));
      socklen_t length = 0;
      auto to = address(never.ip, never.port, length);
      while (sending) {
        ::sendto(sender.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), length);
        std::this_thread::sleep_for(200us);
      }
    });
    for (int i = 0; i < 10; ++i) {
      KillSwitchRules next{"vpn_vpn", {i % 2 == 0 ? "203.0.113.8" : "203.0.113.7"}, std::nullopt};
      runFor(io, killSwitch.apply(next), 30s);
    }
    sending = false;
    flood.join();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(drain(never), 0) << "datagrams got out while the rule set was replaced";

    // The last load (203.0.113.7 allowed) replaced the earlier ones whole:
    // no lane exception, 203.0.113.8 blocked again.
    EXPECT_TRUE(udpPasses(allowed));
    EXPECT_FALSE(udpPasses(other));
    EXPECT_EQ(tcpConnect("203.0.113.10", 8443), Connect::failed) << "the lane exception is gone";

    // A load the kernel refuses leaves the earlier table in force.
    runner->spoilNextLoad = true;
    KillSwitchRules refused{"vpn_vpn", {"203.0.113.8", "203.0.113.9"}, std::nullopt};
    try {
      runFor(io, killSwitch.apply(refused), 30s);
      ADD_FAILURE() << "the spoilt load was not refused";
    } catch (const KillSwitchException& e) {
      EXPECT_EQ(e.message().rfind("nft failed: ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find("No such file or directory"), std::string::npos) << e.message();
    }
    EXPECT_EQ(runFor(io, killSwitch.state(), 10s), KillSwitchState::on);
    EXPECT_TRUE(udpPasses(allowed)) << "after a refused load";
    EXPECT_FALSE(udpPasses(other)) << "after a refused load";
    EXPECT_FALSE(udpPasses(never)) << "after a refused load";

    // Removed: everything gets through again; removing twice is fine.
    runFor(io, killSwitch.remove(), 30s);
    EXPECT_FALSE(fs::exists(paths.nftFile()));
    EXPECT_EQ(runFor(io, killSwitch.state(), 10s), KillSwitchState::off);
    EXPECT_TRUE(udpPasses(never)) << "after remove";
    EXPECT_TRUE(udpPasses(lanDns)) << "after remove";
    runFor(io, killSwitch.remove(), 30s);
  });
}

// A server's address with a resolver and other services on it: only the
// session's own transport gets there, port 53 only from the VPN client's
// user (root) and only when the session uses it.
TEST_F(NftNamespace, TheDoorLetsOnlyTheSessionsTransportReachTheServersAddress) {
  ClientAndPeer nets(kNftRun + "d", kNftRun + "q");
  const Netns& client = nets.client;
  const Netns& peer = nets.peer;
  peer.ip({"addr", "add", "203.0.113.7/32", "dev", "eth0p"});
  client.ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.1"});
  TempDir dir{kNftRun};

  inNamespace(client, [&] {
    Target dns{"203.0.113.7", 53, {}}, accel{"203.0.113.7", 40001, {}}, learnt{"203.0.113.7", 39002, {}},
        unused{"203.0.113.7", 39003, {}};
    Fd tcp443, tcp992, tcp53;
    onThreadIn(peer.name(), [&] {
      dns.fd = boundSocket(SOCK_DGRAM, dns.ip, dns.port);
      accel.fd = boundSocket(SOCK_DGRAM, accel.ip, accel.port);
      learnt.fd = boundSocket(SOCK_DGRAM, learnt.ip, learnt.port);
      unused.fd = boundSocket(SOCK_DGRAM, unused.ip, unused.port);
      tcp443 = boundSocket(SOCK_STREAM, "203.0.113.7", 443);
      tcp992 = boundSocket(SOCK_STREAM, "203.0.113.7", 992);
      tcp53 = boundSocket(SOCK_STREAM, "203.0.113.7", 53);
    });
    boost::asio::io_context io;
    auto runner = std::make_shared<SystemCommandRunner>();
    NftKillSwitch killSwitch(runner, LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state"));

    runFor(
        io,
        killSwitch.apply(KillSwitchRules{"vpn_vpn",
                                         {"203.0.113.7"},
                                         std::nullopt,
                                         ServerDoor{{{"203.0.113.7", {443}}}, true, false, false, {39001}}}),
        30s);
    EXPECT_EQ(tcpConnect("203.0.113.7", 443), Connect::connected) << "the session's port";
    EXPECT_EQ(tcpConnect("203.0.113.7", 992), Connect::failed) << "another service there";
    EXPECT_EQ(tcpConnect("203.0.113.7", 53), Connect::failed) << "DNS over TCP there";
    EXPECT_TRUE(udpPasses(accel)) << "UDP acceleration (its server's range)";
    EXPECT_FALSE(udpPasses(learnt)) << "a UDP port the session does not use (yet)";
    EXPECT_FALSE(udpPasses(dns)) << "the resolver there";

    // The VPN client connects a UDP socket to a new port there: the kernel's
    // table tells it, and the port goes into the door in place.
    {
      socklen_t length = 0;
      auto to = address(learnt.ip, learnt.port, length);
      Fd session(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::connect(session.get(), reinterpret_cast<sockaddr*>(&to), length), 0);
      const auto ports = killSwitch.sessionUdpPorts({"203.0.113.7"});
      EXPECT_TRUE(ports.contains(39002)) << "the connected socket's port is not in the kernel's table";
      EXPECT_FALSE(ports.contains(39003)) << "no socket was connected there";
    }
    runFor(io, killSwitch.openDoorUdpPorts({39002}), 30s);
    EXPECT_TRUE(udpPasses(learnt)) << "the learnt port";
    EXPECT_TRUE(udpPasses(accel)) << "the acceleration range after the add";
    EXPECT_FALSE(udpPasses(unused)) << "a port the session does not use, after the add";
    EXPECT_FALSE(udpPasses(dns)) << "the resolver after the add";

    // A session that dials port 53 and may use the DNS carrier: the VPN
    // client (root) gets there, another user does not.
    runFor(io,
           killSwitch.apply(KillSwitchRules{"vpn_vpn",
                                            {"203.0.113.7"},
                                            std::nullopt,
                                            ServerDoor{{{"203.0.113.7", {53}}}, false, true, false, {}}}),
           30s);
    EXPECT_EQ(tcpConnect("203.0.113.7", 53), Connect::connected) << "port 53 as root";
    EXPECT_EQ(tcpConnectAsNobody("203.0.113.7", 53), Connect::failed) << "port 53 as another user";
    EXPECT_TRUE(udpPasses(dns)) << "the DNS carrier as root";
    EXPECT_FALSE(udpPasses(accel)) << "no UDP but the carrier";
    EXPECT_EQ(tcpConnect("203.0.113.7", 443), Connect::failed) << "a port the session does not dial";

    // An intent of an older helper (no door): the address but port 53.
    runFor(io, killSwitch.apply(KillSwitchRules{"vpn_vpn", {"203.0.113.7"}}), 30s);
    EXPECT_EQ(tcpConnect("203.0.113.7", 992), Connect::connected);
    EXPECT_FALSE(udpPasses(dns)) << "port 53 without a door";
    EXPECT_EQ(tcpConnect("203.0.113.7", 53), Connect::failed) << "port 53 without a door";
    runFor(io, killSwitch.remove(), 30s);
  });
}

// A guest behind the client (a virtual machine on a NAT bridge, a
// container): what the client forwards for it is held like what it sends.
//
//   guest: eth0 192.168.122.2 --- client: br0 192.168.122.1, eth0 and
//                                 vpn_vpn as above, forwarding
TEST_F(NftNamespace, KillSwitchHoldsWhatTheHostForwards) {
  ClientAndPeer nets(kNftRun + "fc", kNftRun + "fp");
  const Netns& client = nets.client;
  const Netns& peer = nets.peer;
  Netns guest(kNftRun + "fg");
  vethPair({client, "br0", "192.168.122.1/24"}, {guest, "eth0", "192.168.122.2/24"});
  for (std::string target : {"203.0.113.7", "203.0.113.8", "192.168.77.2"})
    peer.ip({"addr", "add", target + "/32", "dev", "eth0p"});
  guest.ip({"route", "add", "default", "via", "192.168.122.1"});
  client.ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.1"});
  client.ip({"route", "add", "192.168.77.0/24", "via", "198.51.100.1"});
  // The tunnel's split route, so that one target is reached through it.
  client.ip({"route", "add", "100.64.9.0/24", "via", "100.96.0.1"});
  peer.ip({"addr", "add", "100.64.9.9/32", "dev", "tunp"});
  // A way back to the guest, so that no reverse-path filter drops its packets.
  peer.ip({"route", "add", "192.168.122.0/24", "via", "198.51.100.10"});
  TempDir dir{kNftRun};

  inNamespace(client, [&] {
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    Target allowed{"203.0.113.7", 5000, {}}, other{"203.0.113.8", 5000, {}}, lan{"192.168.77.2", 5000, {}},
        lanDns{"192.168.77.2", 53, {}}, tunnel{"100.64.9.9", 5000, {}}, dhcp{"203.0.113.8", 67, {}};
    std::vector<Target*> targets{&allowed, &other, &lan, &lanDns, &tunnel, &dhcp};
    onThreadIn(peer.name(), [&] {
      for (auto* t : targets) t->fd = boundSocket(SOCK_DGRAM, t->ip, t->port);
    });
    // Sent by the guest, so the client forwards it.
    auto forwarded = [&](Target& t, std::optional<int> sourcePort = std::nullopt) {
      drain(t);
      bool sent = false;
      onThreadIn(guest.name(), [&] {
        Fd sender = sourcePort ? boundSocket(SOCK_DGRAM, "0.0.0.0", *sourcePort)
                               : Fd(::socket(AF_INET, SOCK_DGRAM, 0));
        socklen_t length = 0;
        auto to = address(t.ip, t.port, length);
        sent = ::sendto(sender.get(), "fwd", 3, 0, reinterpret_cast<sockaddr*>(&to), length) == 3;
      });
      if (!sent) return false;
      pollfd p{t.fd.get(), POLLIN, 0};
      return ::poll(&p, 1, 400) > 0 && drain(t) > 0;
    };

    boost::asio::io_context io;
    auto paths = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
    NftKillSwitch killSwitch(std::make_shared<SystemCommandRunner>(), paths);
    for (auto* t : targets) EXPECT_TRUE(forwarded(*t)) << "without the block: " << t->ip << ":" << t->port;

    runFor(io, killSwitch.apply(KillSwitchRules{"vpn_vpn", {"203.0.113.7"}, std::nullopt}), 30s);
    EXPECT_EQ(runFor(io, killSwitch.state(), 10s), KillSwitchState::on);
    EXPECT_FALSE(forwarded(other)) << "a guest's packet outside the tunnel";
    EXPECT_FALSE(forwarded(dhcp, 68)) << "a guest's DHCP beyond its own link";
    EXPECT_FALSE(forwarded(lanDns)) << "a guest's DNS, also to the local network";
    EXPECT_TRUE(forwarded(tunnel)) << "a guest's packet into the tunnel";
    EXPECT_TRUE(forwarded(allowed)) << "an allowed address";
    EXPECT_TRUE(forwarded(lan)) << "the local network";

    // One table holds both chains: its removal lifts both.
    runFor(io, killSwitch.remove(), 30s);
    EXPECT_EQ(runFor(io, killSwitch.state(), 10s), KillSwitchState::off);
    EXPECT_TRUE(forwarded(other)) << "after remove";
    EXPECT_TRUE(forwarded(lanDns)) << "after remove";
  });
}

// ---- the management-port guard ----

TEST_F(NftNamespace, GuardRefusesOtherUsersOnTheManagementAndBridgePorts) {
  Netns client(kNftRun + "g");
  TempDir dir{kNftRun};
  inNamespace(client, [&] {
    const bool withIpv6 = fs::exists("/proc/sys/net/ipv6");
    std::vector<Fd> listeners;
    for (int port : {9930, 41234, 5555}) listeners.push_back(boundSocket(SOCK_STREAM, "127.0.0.1", port));
    if (withIpv6) listeners.push_back(boundSocket(SOCK_STREAM, "::1", 9930));

    boost::asio::io_context io;
    LogCapture log;
    auto paths = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
    NftRpcGuard guard(std::make_shared<SystemCommandRunner>(), paths, log.log(), false);

    EXPECT_EQ(tcpConnectAsNobody("127.0.0.1", 9930), Connect::connected) << "before the guard";

    runFor(io, guard.install(), 30s);
    runFor(io, guard.setBridgePort(41234), 30s);
    struct Check {
      std::string ip;
      int port;
      Connect nobody;
    };
    std::vector<Check> checks{{"127.0.0.1", 9930, Connect::refused},
                              {"127.0.0.1", 41234, Connect::refused},
                              {"127.0.0.1", 5555, Connect::connected}};
    if (withIpv6) checks.push_back({"::1", 9930, Connect::refused});
    for (const auto& c : checks) {
      EXPECT_EQ(name(tcpConnect(c.ip, c.port)), "connected") << "root to " << c.ip << ":" << c.port;
      EXPECT_EQ(name(tcpConnectAsNobody(c.ip, c.port)), name(c.nobody))
          << "nobody to " << c.ip << ":" << c.port;
    }

    // Present: ensure leaves it alone. Deleted behind our back: ensure puts it back.
    runFor(io, guard.ensure(), 30s);
    EXPECT_TRUE(log.lines().empty());
    mustRun({"nft", "delete", "table", "inet", NftRpcGuard::kTable});
    EXPECT_EQ(tcpConnectAsNobody("127.0.0.1", 9930), Connect::connected) << "guard deleted";
    runFor(io, guard.ensure(), 30s);
    EXPECT_EQ(log.lines(),
              (std::vector<LogCapture::Line>{
                  {LogLevel::warn, "the management port guard is missing; installing it again"}}));
    EXPECT_EQ(tcpConnectAsNobody("127.0.0.1", 9930), Connect::refused) << "after ensure";
    EXPECT_EQ(tcpConnectAsNobody("127.0.0.1", 41234), Connect::refused) << "after ensure, the bridge port";

    // The bridge stopped: its port is free again, 9930 stays guarded.
    runFor(io, guard.setBridgePort(std::nullopt), 30s);
    EXPECT_EQ(tcpConnectAsNobody("127.0.0.1", 41234), Connect::connected);
    EXPECT_EQ(tcpConnectAsNobody("127.0.0.1", 9930), Connect::refused);

    runFor(io, guard.remove(), 30s);
    EXPECT_EQ(tcpConnectAsNobody("127.0.0.1", 9930), Connect::connected) << "after remove";
    runFor(io, guard.remove(), 30s);
  });
}

}  // namespace
}  // namespace qb::helper

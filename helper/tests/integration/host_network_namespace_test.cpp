// LinuxNetwork against the real kernel, `ip`, busybox udhcpc and udhcpd,
// inside network namespaces that each test makes and always removes. The
// code under test runs in a forked child that joined the test namespace and
// has a private mount namespace, so no command reaches the machine's own
// network and every mount dies with the child.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/platform/linux/net/ip_output.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/testing/linux_network_test_view.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "process/find_executable.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Names of this file's namespaces and folders.
const std::string kRun = runPrefix("qbhn");

// A long-running program of the test's set-up, stopped when the test ends:
// asked to leave first, killed when it does not.
class Background {
 public:
  // The program is looked up first because posix_spawn does not search PATH. When the start fails
  // the constructor throws, so no destructor runs and no signal is sent to an unset pid.
  explicit Background(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto path = findExecutable(argv[0]);
    if (!path || ::posix_spawn(&_pid, path->c_str(), nullptr, nullptr, args.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  // Waits up to 100 times 20 ms, about 2 s, after SIGTERM. The last waitpid blocks, which is fine
  // after SIGKILL and leaves no zombie.
  ~Background() {
    ::kill(_pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(_pid, nullptr, WNOHANG) == _pid) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
  // Each object owns one child. A copy would signal and reap the same pid a second time, when it
  // may already belong to another process.
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  // Must never reach kill() as 0, which would signal the caller's whole process group. The
  // throwing constructor sees to that.
  pid_t _pid = 0;
};

// ---- the code under test ----

struct Subject {
  // Members are destroyed in reverse order, so `net` goes first, while the io_context, the log
  // lines and the paths it was built with still exist.
  boost::asio::io_context io;
  std::vector<std::string> logLines;
  LinuxPaths paths;
  std::unique_ptr<LinuxNetwork> net;

  // The logger captures `this`, so a Subject has to stay where it was built. `ownExecutable` is
  // the program udhcpc calls as its event hook; the default suits tests that start no DHCP client.
  Subject(LinuxPaths netPaths, std::string ownExecutable = "/nonexistent",
          LinuxNetworkSettings::ProgramLookup lookup = {})
      : paths(std::move(netPaths)) {
    Log log(
        [this](LogLevel level, std::string_view line) {
          // Each line is stored as "level: text". The tests look for "warn" and "error: " in that
          // form.
          logLines.push_back(std::string(testing::levelName(level)) + ": " + std::string(line));
        },
        nullptr);
    LinuxNetworkSettings settings;
    settings.programLookup = std::move(lookup);
    net = std::make_unique<LinuxNetwork>(std::make_shared<SystemCommandRunner>(), paths, log,
                                         std::move(ownExecutable), nullptr, std::move(settings));
  }

  // Drives one operation to its end on this Subject's io_context. The default limit of 40 s lies
  // above the 10 s and 20 s limits the tests hand to the operations themselves, so those expire
  // first.
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = 40s) {
    return runFor(io, std::move(op), limit);
  }
  testing::LinuxNetworkTestView view() { return testing::LinuxNetworkTestView(*net); }
};

LinuxPaths pathsUnder(const std::string& dir) {
  auto paths = LinuxPaths::forDirectories(dir + "/run", dir + "/state");
  // This is where a child's private sysfs appears when its `sysMount` is the folder's "/sys".
  // Without that option nothing is mounted there.
  paths.sysClassNet = dir + "/sys/class/net";
  return paths;
}

class HostNetworkNamespace : public ::testing::Test {
 protected:
  // Without root the tests are skipped, not failed, since making a namespace needs the privilege.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

// A namespace with two physical ways out, an older tunnel default route, a
// protocol-157 prefix route and a static host route that are not ours.
std::unique_ptr<Netns> routedNamespace() {
  auto ns = std::make_unique<Netns>(kRun + "r");
  // veth pairs: the dummy driver is not on every machine.
  for (std::string dev : {"eth0", "eth1", "vpn_vpn"}) {
    ns->ip({"link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
    ns->ip({"link", "set", dev + "p", "up"});
    ns->ip({"link", "set", dev, "up"});
  }
  ns->ip({"addr", "add", "192.0.2.10/24", "dev", "eth0"});
  ns->ip({"addr", "add", "198.51.100.10/24", "dev", "eth1"});
  ns->ip({"addr", "add", "198.51.100.11/24", "dev", "eth1"});
  ns->ip({"addr", "add", "198.18.0.5/24", "dev", "vpn_vpn"});
  ns->ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0", "metric", "600"});
  // Of the two physical defaults this one wins, with metric 100 against 600.
  ns->ip({"route", "add", "default", "via", "198.51.100.1", "dev", "eth1", "metric", "100"});
  // With metric 1 this is the lowest of all, yet it leads into the tunnel, so the search for the
  // physical route has to pass over it.
  ns->ip({"route", "add", "default", "via", "198.18.0.1", "dev", "vpn_vpn", "metric", "1"});
  // It carries the same protocol number as the pins, so a clean-up that deleted everything with
  // protocol 157 would take this foreign route too.
  ns->ip({"route", "add", "203.0.113.0/28", "via", "198.51.100.1", "proto", "157"});
  ns->ip({"route", "add", "203.0.113.99", "via", "198.51.100.1", "proto", "static"});
  return ns;
}

TEST_F(HostNetworkNamespace, PinsFollowTheLowestPhysicalRouteAndTouchNothingElse) {
  auto ns = routedNamespace();
  TempDir dir{kRun};
  inNamespace(*ns, [&] {
    Subject s(pathsUnder(dir.path()));
    // Every table is included, so that a route left outside the main table would also show up in
    // the comparison at the end.
    std::string routesBefore = ipShow({"-4", "route", "show", "table", "all"});

    auto route = s.run(s.net->physicalRoute());
    ASSERT_TRUE(route);
    EXPECT_EQ(route->gateway, "198.51.100.1");
    EXPECT_EQ(route->device, "eth1");
    EXPECT_EQ(route->source, "198.51.100.10");

    s.run(s.view().pins().pin(std::vector<std::string>{"203.0.113.5", "203.0.113.6"}, *route));
    auto pins = ipShow({"-4", "route", "show", "proto", "157"});
    EXPECT_THAT(pins, HasSubstr("203.0.113.5 via 198.51.100.1 dev eth1"));
    EXPECT_THAT(pins, HasSubstr("203.0.113.6 via 198.51.100.1 dev eth1"));

    // A second pin call replaces the whole set: .5 is dropped, .6 moves from eth1 to eth0 and .7
    // is new.
    PhysicalRoute other{"192.0.2.1", "eth0", std::nullopt};
    s.run(s.view().pins().pin(std::vector<std::string>{"203.0.113.6", "203.0.113.7"}, other));
    pins = ipShow({"-4", "route", "show", "proto", "157"});
    EXPECT_THAT(pins, Not(HasSubstr("203.0.113.5 ")));
    EXPECT_THAT(pins, HasSubstr("203.0.113.6 via 192.0.2.1 dev eth0"));
    EXPECT_THAT(pins, HasSubstr("203.0.113.7 via 192.0.2.1 dev eth0"));
    EXPECT_EQ(readHostChangeRecord(readText(s.paths.stateFile())).pinned,
              (std::vector<std::string>{"203.0.113.6", "203.0.113.7"}));

    // Unpinning twice must have the same result as once, with the foreign routes still in place.
    s.run(s.net->unpinHostRoutes());
    s.run(s.net->unpinHostRoutes());
    EXPECT_EQ(ipShow({"-4", "route", "show", "table", "all"}), routesBefore);
    // The record stays on disk with every entry empty. The comparison is of the full text, so a
    // new field in the record changes this line too.
    EXPECT_EQ(
        readText(s.paths.stateFile()),
        R"({"pinned":[],"laneRules":[],"laneCleanupPending":false,"dnsBackup":false,"dnsHolds":[],"dnsBackstops":[],"resolvedLinks":[]})");
    for (const auto& line : s.logLines) EXPECT_THAT(line, Not(HasSubstr("warn"))) << line;
  });
}

// The tunnel's routes vanish before the helper notices a loss: from the
// first apply, a resolver's fall-back is "unreachable", never the physical
// default route; the teardown and a start after a crash leave no rule or
// route of it.
TEST_F(HostNetworkNamespace, AResolverFallsBackToUnreachableWhenTheTunnelsRoutesVanish) {
  Netns ns(kRun + "b");
  for (std::string dev : {"eth0", "vpn_vpn"}) {
    ns.ip({"link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
    ns.ip({"link", "set", dev + "p", "up"});
    ns.ip({"link", "set", dev, "up"});
  }
  ns.ip({"addr", "add", "192.0.2.10/24", "dev", "eth0"});
  ns.ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0"});
  ns.ip({"addr", "add", "198.18.0.5/16", "dev", "vpn_vpn"});
  // The two halves cover all of IPv4 and win over the default route by their longer prefix, so the
  // physical default can stay where it is.
  for (std::string half : {"0.0.0.0/1", "128.0.0.0/1"})
    ns.ip({"route", "add", half, "via", "198.18.0.1", "dev", "vpn_vpn"});
  TempDir dir{kRun};
  auto paths = pathsUnder(dir.path());
  // The resolver file is one in the test's folder, which keeps the DNS changes away from the usual
  // one.
  paths.resolvConf = dir.path() + "/resolv.conf";
  const std::string rulesBefore = ns.ip({"-4", "rule", "show"});
  // `ip route get` exits with an error when the address is unreachable. The message is kept behind
  // "failed: " so that the checks can look for its reason.
  auto routeGet = [](const std::string& to) {
    auto result = runProgram({"ip", "-4", "route", "get", to});
    return result.exitCode == 0 ? result.output : "failed: " + result.output;
  };

  inNamespace(ns, [&] {
    Subject s(paths);
    s.run(s.net->applyDns({"198.18.0.1", "203.0.113.53"}, 20s));
    EXPECT_THAT(routeGet("198.18.0.1"), HasSubstr("dev vpn_vpn"));
    EXPECT_THAT(routeGet("203.0.113.53"), HasSubstr("via 198.18.0.1 dev vpn_vpn"));
    // The tunnel dies: its routes go with its link.
    ipShow({"link", "set", "vpn_vpn", "down"});
    // This address is not one of the resolvers, so it does fall back to the physical default. It
    // shows that the tunnel's routes are really gone and that only the resolvers are held.
    EXPECT_THAT(routeGet("203.0.113.54"), HasSubstr("via 192.0.2.1 dev eth0")) << "any other address";
    EXPECT_THAT(routeGet("198.18.0.1"), HasSubstr("No route to host"));
    EXPECT_THAT(routeGet("203.0.113.53"), HasSubstr("No route to host"));
    s.run(s.net->restoreDns());
    EXPECT_EQ(ipShow({"-4", "rule", "show"}), rulesBefore);
    EXPECT_EQ(ipShow({"-4", "route", "show", "table", "28101"}), "");
    // Taking the link down removed both half routes. They are put back because the crash part
    // below uses the same namespace.
    ipShow({"link", "set", "vpn_vpn", "up"});
    for (std::string half : {"0.0.0.0/1", "128.0.0.0/1"})
      ipShow({"route", "add", half, "via", "198.18.0.1", "dev", "vpn_vpn"});
  });

  int status = inNamespaceStatus(ns, [&] {
    Subject s(paths);
    s.run(s.net->applyDns({"198.18.0.1"}, 20s));
    // SIGKILL flushes no buffers, so anything printed so far would be lost without this.
    std::fflush(stdout);
    // A crash: nothing is undone.
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // Rules belong to the namespace, not to the process. This proves that the killed child left
  // something for the recovery to remove.
  EXPECT_NE(ns.ip({"-4", "rule", "show"}), rulesBefore);
  inNamespace(ns, [&] {
    // A new Subject on the same paths knows only what the dead one left on disk and in the kernel,
    // as a restarted helper would.
    Subject s(paths);
    s.run(s.net->recoverAfterCrash());
    EXPECT_EQ(ipShow({"-4", "rule", "show"}), rulesBefore);
    EXPECT_EQ(ipShow({"-4", "route", "show", "table", "28101"}), "");
  });
}

// While the tunnel is up, routes the local network adds on the physical link
// (more specific than the tunnel's, as a DHCP server's classless static
// routes are) and a public subnet given to the link as its own take nothing
// out of the tunnel; the local network's private subnet stays on its link;
// the pinned server is reached outside the tunnel by user 0 alone; a link
// that goes down and comes back gets its pins back. The teardown and a
// start after a crash leave no rule or route of it.
TEST_F(HostNetworkNamespace, RoutesTheLocalNetworkAddsTakeNothingOutOfTheTunnel) {
  Netns ns(kRun + "h");
  for (std::string dev : {"eth0", "eth1", "vpn_vpn"}) {
    ns.ip({"link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
    ns.ip({"link", "set", dev + "p", "up"});
    ns.ip({"link", "set", dev, "up"});
  }
  // The link's own subnet is of public addresses.
  auto linkUp = [&] {
    ns.ip({"addr", "replace", "192.0.2.10/24", "dev", "eth0"});
    ns.ip({"route", "replace", "default", "via", "192.0.2.1", "dev", "eth0"});
  };
  linkUp();
  // A private subnet on a second physical link, the counterpart to the public one on eth0. It has
  // to stay reachable outside the tunnel.
  ns.ip({"addr", "add", "192.168.77.2/24", "dev", "eth1"});
  TempDir dir{kRun};
  auto paths = pathsUnder(dir.path());
  const std::string rules4 = ns.ip({"-4", "rule", "show"});
  const std::string rules6 = ns.ip({"-6", "rule", "show"});
  const std::string server = "203.0.113.5";
  // Address, prefix length, router and DNS servers, the last left empty because this test is about
  // routes alone.
  const DhcpLease lease{"198.18.0.5", 24, "198.18.0.1", {}};
  // The device `ip route get` answers for one sender, or what failed.
  auto deviceFor = [](const std::string& to, const std::string& uid) {
    auto result = runProgram({"ip", "route", "get", to, "uid", uid});
    if (result.exitCode != 0) return "failed: " + result.output;
    auto words = splitWords(result.output);
    for (std::size_t i = 0; i + 1 < words.size(); ++i)
      if (words[i] == "dev") return words[i + 1];
    return "no device: " + result.output;
  };
  const std::string told = "routes on eth0 would take traffic out of the tunnel: held in the tunnel";
  // Counts the log lines holding the message, so the test can tell "said once" from "said on every
  // restore".
  auto toldTimes = [&](const Subject& s) {
    int n = 0;
    for (const auto& line : s.logLines) n += line.find(told) != std::string::npos ? 1 : 0;
    return n;
  };

  inNamespace(ns, [&] {
    Subject s(paths);
    auto route = s.run(s.net->physicalRoute());
    ASSERT_TRUE(route);
    s.run(s.net->pinHostRoutes({server}, *route));
    s.run(s.net->bringUp(lease, 10s));
    EXPECT_EQ(toldTimes(s), 1) << "the link's public subnet: " << ::testing::PrintToString(s.logLines);
    // What a hostile DHCP server would push.
    for (std::string prefix : {"8.8.8.0/24", "0.0.0.0/2", "203.0.113.0/24", "192.0.0.0/8"})
      ipShow({"route", "add", prefix, "via", "192.0.2.1", "dev", "eth0"});
    // This prefix is longer than the two unreachable halves, ::/1 and 8000::/1, so by prefix
    // length alone it would win over them.
    ipShow({"-6", "route", "add", "2001:db8::/32", "dev", "eth0"});
    // The added routes are in place before this call, so the checks below see the state after the
    // helper has had a chance to respond to them.
    s.run(s.net->restoreHostRoutes(*route));

    struct Case {
      std::string to, uid, device;
    };
    const std::vector<Case> cases{
        {"8.8.8.8", "1000", "vpn_vpn"},    {"8.8.8.8", "0", "vpn_vpn"},
        {"1.1.1.1", "1000", "vpn_vpn"},    {server, "0", "eth0"},
        {server, "1000", "vpn_vpn"},       {"203.0.113.9", "0", "vpn_vpn"},
        {"192.0.2.20", "1000", "vpn_vpn"}, {"192.0.2.1", "1000", "vpn_vpn"},
        {"192.168.77.1", "1000", "eth1"},  {"198.18.0.1", "1000", "vpn_vpn"},
    };
    for (const auto& c : cases) EXPECT_EQ(deviceFor(c.to, c.uid), c.device) << c.to << " as " << c.uid;
    EXPECT_THAT(deviceFor("2001:db8::1", "1000"), HasSubstr("failed")) << "IPv6 stays unreachable";

    // The link goes down and comes back: the pins with it.
    ipShow({"link", "set", "eth0", "down"});
    ipShow({"link", "set", "eth0", "up"});
    // The routes went with the link, so the address and the default route are set again, as a
    // network manager would do. `replace` also works if the address is still there.
    ipShow({"addr", "replace", "192.0.2.10/24", "dev", "eth0"});
    ipShow({"route", "replace", "default", "via", "192.0.2.1", "dev", "eth0"});
    s.run(s.net->restoreHostRoutes(*route));
    // Both users are asked again, since a restored pin that every user could take would let
    // ordinary traffic out to the server.
    EXPECT_EQ(deviceFor(server, "0"), "eth0");
    EXPECT_EQ(deviceFor(server, "1000"), "vpn_vpn");
    // Neither the added routes nor the return of the link may repeat the message.
    EXPECT_EQ(toldTimes(s), 1) << "told once";

    s.run(s.net->bringDown());
    s.run(s.net->unpinHostRoutes());
    // A second teardown, now with the pins gone as well, must leave the same result.
    s.run(s.net->bringDown());
    EXPECT_EQ(ipShow({"-4", "rule", "show"}), rules4);
    EXPECT_EQ(ipShow({"-6", "rule", "show"}), rules6);
    EXPECT_EQ(runProgram({"ip", "-4", "route", "show", "table", "28102"}).output, "");
    EXPECT_EQ(runProgram({"ip", "-4", "route", "show", "table", "28103"}).output, "");
    EXPECT_EQ(runProgram({"ip", "-6", "route", "show", "table", "28102"}).output, "");
    for (const auto& line : s.logLines) EXPECT_THAT(line, Not(HasSubstr("warn"))) << line;
  });

  // This time the child dies with both the pins and the tunnel set up, so recovery has to undo the
  // two together.
  int status = inNamespaceStatus(ns, [&] {
    Subject s(paths);
    auto route = s.run(s.net->physicalRoute());
    s.run(s.net->pinHostRoutes({server}, *route));
    s.run(s.net->bringUp(lease, 10s));
    std::fflush(stdout);
    // A crash: nothing is undone.
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  EXPECT_NE(ns.ip({"-4", "rule", "show"}), rules4);
  inNamespace(ns, [&] {
    Subject s(paths);
    s.run(s.net->recoverAfterCrash());
    EXPECT_EQ(ipShow({"-4", "rule", "show"}), rules4);
    EXPECT_EQ(ipShow({"-6", "rule", "show"}), rules6);
    EXPECT_EQ(runProgram({"ip", "-4", "route", "show", "table", "28103"}).output, "");
  });
}

// Passes every run on and counts those of `ip`.
class IpCountingRunner : public SystemCommandRunner {
 public:
  // Counts runs as they are started, whatever their result. The tests compare two readings to
  // prove that a call ran no `ip` at all.
  int ipRuns = 0;
  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options) override {
    // The program may arrive as a bare name or as a full path. Testing for "/ip" keeps out other
    // programs whose names merely end in "ip".
    if (executable == "ip" || executable.ends_with("/ip")) ++ipRuns;
    co_return co_await SystemCommandRunner::run(std::move(executable), std::move(args), std::move(options));
  }
};

TEST_F(HostNetworkNamespace, ARouteReadAgainOnlyAfterAChangeStillSeesEveryChange) {
  auto ns = routedNamespace();
  TempDir dir{kRun};
  inNamespace(*ns, [&] {
    // With its settings left alone this one is the reference for the other network. It also lends
    // its io_context, on which `read` runs the other's operations.
    Subject everyTime(pathsUnder(dir.path()));
    auto runner = std::make_shared<IpCountingRunner>();
    LinuxNetworkSettings settings;
    settings.routeReadsOnChange = true;
    LinuxNetwork onChange(runner, pathsUnder(dir.path()), Log(), "/nonexistent", nullptr, settings);
    auto read = [&] { return everyTime.run(onChange.physicalRoute()); };

    const auto first = read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->device, "eth1");
    // Read after the first answer, because that one has to run `ip` to learn the route at all.
    const int runs = runner->ipRuns;
    EXPECT_EQ(read(), first);
    EXPECT_EQ(read(), first);
    EXPECT_EQ(runner->ipRuns, runs) << "nothing changed, yet ip ran";

    // A better way out, the loss of its address (which takes its routes
    // along), then the link under the way left: each changes the answer.
    const std::vector<std::vector<std::string>> changes{
        {"route", "add", "default", "via", "192.0.2.1", "dev", "eth0", "metric", "50"},
        {"addr", "del", "192.0.2.10/24", "dev", "eth0"},
        {"link", "set", "eth1", "down"},
    };
    // The answer goes from eth1 (metric 100) to eth0 (metric 50), back to eth1 once eth0 has lost
    // its address and routes, and then to none.
    auto previous = first;
    for (const auto& change : changes) {
      ipShow(change);
      const auto expected = everyTime.run(everyTime.net->physicalRoute());
      // Guards the test itself: a step that changed nothing would let a stale answer pass as a
      // correct one.
      EXPECT_NE(expected, previous) << change[0] << " " << change[1];
      EXPECT_EQ(read(), expected) << change[0] << " " << change[1];
      previous = expected;
    }
    // The tunnel's default route still exists here, and must not be offered as a physical way out.
    EXPECT_FALSE(read());
  });
}

// The once-a-second restore lists the pins again only after the kernel
// announced a change, and still puts back every pin a change took.
TEST_F(HostNetworkNamespace, APinRestoreListsThePinsOnlyAfterAChangeAndPutsBackWhatOneTook) {
  auto ns = routedNamespace();
  TempDir dir{kRun};
  inNamespace(*ns, [&] {
    Subject plain(pathsUnder(dir.path()));
    auto runner = std::make_shared<IpCountingRunner>();
    LinuxNetworkSettings settings;
    settings.routeReadsOnChange = true;
    LinuxNetwork net(runner, pathsUnder(dir.path()), Log(), "/nonexistent", nullptr, settings);
    // `plain` only lends its io_context and its time limit; the network under test is `net`.
    auto run = [&](auto op) { return plain.run(std::move(op)); };

    const auto route = run(net.physicalRoute());
    ASSERT_TRUE(route);
    run(net.pinHostRoutes({"203.0.113.5", "203.0.113.6"}, *route));
    // The text holds both pins and the foreign /28, which has the same protocol number. A later
    // comparison needs all three back unchanged.
    const std::string pinned = ipShow({"-4", "route", "show", "proto", "157"});
    ASSERT_THAT(pinned, HasSubstr("203.0.113.5 via 198.51.100.1 dev eth1"));

    // The result is the number of pins put back. Setting the pins was itself a change to the
    // routes, so these calls come before the run counter is read.
    EXPECT_EQ(run(net.restoreHostRoutes(*route)), 0);
    EXPECT_EQ(run(net.restoreHostRoutes(*route)), 0);
    const int runs = runner->ipRuns;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run(net.restoreHostRoutes(*route)), 0);
    EXPECT_EQ(runner->ipRuns, runs) << "nothing changed, yet ip ran";

    // Another route asks again even without an announcement.
    PhysicalRoute other{"192.0.2.1", "eth0", std::nullopt};
    // Both pins are in the kernel but lead through eth1. They count as missing for the new route,
    // hence 2, and 2 again on the way back.
    EXPECT_EQ(run(net.restoreHostRoutes(other)), 2);
    EXPECT_THAT(ipShow({"-4", "route", "show", "proto", "157"}),
                HasSubstr("203.0.113.6 via 192.0.2.1 dev eth0"));
    EXPECT_EQ(run(net.restoreHostRoutes(*route)), 2);

    // Someone else's change takes a pin: the next restore puts it back.
    for (int i = 0; i < 3; ++i) run(net.restoreHostRoutes(*route));
    ipShow({"route", "del", "203.0.113.6/32", "proto", "157"});
    // Only .6 was deleted, so exactly one is put back. A restore relying on its earlier listing
    // would return 0 here.
    EXPECT_EQ(run(net.restoreHostRoutes(*route)), 1);
    EXPECT_EQ(ipShow({"-4", "route", "show", "proto", "157"}), pinned);

    // The link goes down and comes back: both pins with it.
    ipShow({"link", "set", "eth1", "down"});
    ipShow({"link", "set", "eth1", "up"});
    ipShow({"addr", "replace", "198.51.100.10/24", "dev", "eth1"});
    // The metric is 100 as before, so the restored default matches the one that went down with the
    // link.
    ipShow({"route", "replace", "default", "via", "198.51.100.1", "dev", "eth1", "metric", "100"});
    EXPECT_EQ(run(net.restoreHostRoutes(*route)), 2);
    // The whole text cannot be compared with `pinned` here: the foreign /28 also went down with
    // eth1, and nothing puts it back.
    const std::string back = ipShow({"-4", "route", "show", "proto", "157"});
    EXPECT_THAT(back, HasSubstr("203.0.113.5 via 198.51.100.1 dev eth1"));
    EXPECT_THAT(back, HasSubstr("203.0.113.6 via 198.51.100.1 dev eth1"));
    run(net.unpinHostRoutes());
  });
}

TEST_F(HostNetworkNamespace, RecordSurvivesACrashAndTheNextStartRemovesLeftoverPins) {
  auto ns = routedNamespace();
  TempDir dir{kRun};
  // The child's wait status is returned for inspection, because here death by SIGKILL is the
  // expected end.
  int status = inNamespaceStatus(*ns, [&] {
    Subject s(pathsUnder(dir.path()));
    auto route = s.run(s.net->physicalRoute());
    s.run(s.view().pins().pin(std::vector<std::string>{"203.0.113.5", "203.0.113.6"}, *route));
    std::fflush(stdout);
    // A crash: nothing is undone, no destructor runs.
    ::kill(::getpid(), SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  auto paths = pathsUnder(dir.path());
  struct stat info {};
  // lstat does not follow links, so a symbolic link in place of the record would fail the check
  // for a regular file.
  ASSERT_EQ(::lstat(paths.stateFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths.privateDir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // symlink_status looks at the name itself, so even a dangling link left under the temporary name
  // would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths.stateFile() + ".tmp")));
  auto stored = readHostChangeRecord(readText(paths.stateFile()));
  EXPECT_EQ(stored.pinned, (std::vector<std::string>{"203.0.113.5", "203.0.113.6"}));

  // The kernel still has the pins although the process is dead, so the clean-up that follows has
  // real work to do.
  auto pins = ns->ip({"-4", "route", "show", "proto", "157"});
  EXPECT_THAT(pins, HasSubstr("203.0.113.5 via 198.51.100.1"));

  inNamespace(*ns, [&] {
    Subject s(pathsUnder(dir.path()));
    s.run(s.view().pins().removeLeftovers());
    // Only the foreign /28 is left under protocol 157, although the pins shared that number. The
    // space before the newline is part of what `ip` prints.
    EXPECT_EQ(ipShow({"-4", "route", "show", "proto", "157"}), "203.0.113.0/28 via 198.51.100.1 dev eth1 \n");
    EXPECT_THAT(ipShow({"-4", "route", "show"}),
                HasSubstr("203.0.113.99 via 198.51.100.1 dev eth1 proto static"));
  });
}

// A veth named vpn_vpn in the client namespace whose peer in a server
// namespace faces busybox udhcpd.
struct DhcpLab {
  // `udhcpd` is declared last and so destroyed first: the server stops while its namespace and its
  // folder still exist.
  TempDir dir{kRun};
  Netns client{kRun + "c"};
  Netns server{kRun + "s"};
  std::unique_ptr<Background> udhcpd;

  DhcpLab() {
    // The client end starts down and without an address, so any address it later has comes from
    // the lease.
    vethPair({.ns = client, .name = "vpn_vpn", .up = false}, {server, "srv0", "198.18.0.1/24"});
    std::ofstream(dir.path() + "/udhcpd.leases").close();
    std::ofstream(dir.path() + "/udhcpd.conf")
        << "start 198.18.0.100\nend 198.18.0.110\ninterface srv0\n"
        << "lease_file " << dir.path() << "/udhcpd.leases\npidfile " << dir.path() << "/udhcpd.pid\n"
        << "option subnet 255.255.255.0\noption router 198.18.0.1\noption dns 198.18.0.53 198.18.0.54\n"
        << "option lease 3600\n";
    // `-f` keeps udhcpd in the foreground. If it went to the background, the pid held by
    // Background would no longer be the server's, and the stop would miss it.
    udhcpd = std::make_unique<Background>(std::vector<std::string>{
        "ip", "netns", "exec", server.name(), "busybox", "udhcpd", "-f", dir.path() + "/udhcpd.conf"});
    // busybox picks its applet by the name it is called by.
    fs::create_directories(dir.path() + "/bin");
    fs::create_symlink(*findExecutable("busybox"), dir.path() + "/bin/udhcpc");
  }

  std::string udhcpc() const { return dir.path() + "/bin/udhcpc"; }
  std::string sys() const { return dir.path() + "/sys"; }
};

// IPv6 routes without the adapter's link-local entries, which the kernel adds
// on its own once address detection ends.
std::string routes6WithoutLinkLocal() {
  std::istringstream in(ipShow({"-6", "route", "show", "table", "all"}));
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    // Any line containing "fe80:" is dropped, so a link-local entry that appears between two
    // snapshots does not make them differ.
    if (line.find("fe80:") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

// A killed process keeps its /proc entry until it is reaped, so true here means dead and reaped,
// not merely dead.
bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return !stat.good();
}

TEST_F(HostNetworkNamespace, RealLeaseThroughTheHookThenBringUpAndDownExactly) {
  DhcpLab lab;
  inNamespace(
      lab.client,
      [&] {
        // The hook program stands as the helper's own executable, so udhcpc calls it for each
        // event and the lease travels the real way, through a file.
        Subject s(pathsUnder(lab.dir.path()), QB_DHCP_HOOK_TEST_BIN,
                  [&](std::string_view name) -> std::optional<std::string> {
                    // Any name other than udhcpc gets no path.
                    return name == "udhcpc" ? std::optional(lab.udhcpc()) : std::nullopt;
                  });
        EXPECT_TRUE(s.run(s.net->tunnelInterfaceExists()));

        s.run(s.net->startDhcp());
        auto lease = s.run(s.net->waitForLease(20s, [] { return false; }));
        ASSERT_TRUE(lease) << ::testing::PrintToString(s.logLines);
        // Every address in the pool, .100 to .110, begins with these characters, so the check
        // holds whichever one is given out.
        EXPECT_THAT(lease->address, ::testing::StartsWith("198.18.0.1"));
        EXPECT_EQ(lease->prefixLength, 24);
        EXPECT_EQ(lease->router, "198.18.0.1");
        EXPECT_EQ(lease->dnsServers, (std::vector<std::string>{"198.18.0.53", "198.18.0.54"}));

        std::string leaseFile = s.paths.privateDir + "/dhcp.env";
        struct stat info {};
        ASSERT_EQ(::lstat(leaseFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The file must begin with these two lines in this order, the reason first.
        EXPECT_THAT(readText(leaseFile),
                    ::testing::StartsWith("LEASE_REASON=bound\nLEASE_IP=" + lease->address + "\n"));
        ASSERT_EQ(::stat(s.paths.privateDir.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        // Taken with the lease obtained but not yet applied, so the comparison after the teardown
        // covers what bringUp and bringDown did.
        std::string routes4 = ipShow({"-4", "route", "show", "table", "all"});
        std::string routes6 = routes6WithoutLinkLocal();

        s.run(s.net->bringUp(*lease, 10s));
        s.run(s.net->setMtu(1380));
        EXPECT_THAT(ipShow({"-4", "addr", "show", "dev", "vpn_vpn"}),
                    HasSubstr("inet " + lease->address + "/24"));
        auto up4 = ipShow({"-4", "route", "show"});
        // The two halves take all of IPv4 into the tunnel. The IPv6 halves checked next are
        // unreachable, so IPv6 does not go around it.
        EXPECT_THAT(up4, HasSubstr("0.0.0.0/1 via 198.18.0.1 dev vpn_vpn"));
        EXPECT_THAT(up4, HasSubstr("128.0.0.0/1 via 198.18.0.1 dev vpn_vpn"));
        auto up6 = ipShow({"-6", "route", "show"});
        EXPECT_THAT(up6, HasSubstr("unreachable ::/1"));
        EXPECT_THAT(up6, HasSubstr("unreachable 8000::/1"));
        EXPECT_EQ(readText(lab.sys() + "/class/net/vpn_vpn/mtu"), "1380\n");
        // The DHCP replies have already come in over this link, so its receive counter cannot be
        // 0.
        EXPECT_GT(s.run(s.net->counters()).rxBytes, 0);

        // The real client leaves on SIGTERM, well inside the grace.
        auto started = std::chrono::steady_clock::now();
        s.run(s.net->stopDhcp());
        // The limit equals the grace after which a client is killed, so staying below it shows
        // that SIGTERM was enough.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_FALSE(s.view().dhcp().running());

        s.run(s.net->bringDown());
        // The repeated teardown finds nothing left to remove and must not fail or disturb other
        // routes.
        s.run(s.net->bringDown());
        EXPECT_EQ(ipShow({"-4", "route", "show", "table", "all"}), routes4);
        EXPECT_EQ(routes6WithoutLinkLocal(), routes6);
        EXPECT_THAT(ipShow({"-4", "addr", "show", "dev", "vpn_vpn"}), Not(HasSubstr("inet ")));
        for (const auto& line : s.logLines) {
          EXPECT_THAT(line, Not(HasSubstr("error: "))) << line;
          // The text is the router's address and also the beginning of every address in the pool,
          // so a leak of either would be found.
          EXPECT_THAT(line, Not(HasSubstr("198.18.0.1"))) << "udhcpc output is scrubbed: " << line;
        }
      },
      ChildOptions{.sysMount = lab.sys()});
}

TEST_F(HostNetworkNamespace, ALeaseTheHookDidNotRecordIsLoggedOnce) {
  DhcpLab lab;
  inNamespace(lab.client, [&] {
    // An event script that records nothing.
    Subject s(pathsUnder(lab.dir.path()), *findExecutable("true"),
              [&](std::string_view) { return std::optional(lab.udhcpc()); });
    s.run(s.net->startDhcp());
    // Room for a slow lease on a loaded machine: the error comes 2 s after it.
    auto lease = s.run(s.net->waitForLease(10s, [] { return false; }));
    EXPECT_EQ(lease, std::nullopt);
    s.run(s.net->stopDhcp());
    // Errors and warnings are sorted apart by the prefix the Subject's logger adds, as each has
    // its own expected count.
    std::vector<std::string> errors, warnings;
    for (const auto& line : s.logLines) {
      if (line.rfind("error: ", 0) == 0) errors.push_back(line);
      if (line.rfind("warn: ", 0) == 0) warnings.push_back(line);
    }
    // Comparing the whole list requires exactly one error as well as its exact text, which names
    // the hook and the file it should have written.
    EXPECT_EQ(errors, (std::vector<std::string>{"error: udhcpc obtained a lease but the hook (" +
                                                *findExecutable("true") + ") did not record it in " +
                                                s.paths.privateDir + "/dhcp.env"}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("warn: no DHCP lease; last udhcpc output: "));
    // The warning quotes the client's output with the leased address replaced by a placeholder.
    EXPECT_THAT(warnings[0], HasSubstr("lease of <address> obtained"));
  });
}

TEST_F(HostNetworkNamespace, AClientThatIgnoresTermIsKilledAfterThreeSeconds) {
  Netns ns(kRun + "k");
  TempDir dir{kRun};
  fs::create_directories(dir.path() + "/bin");
  std::string standIn = dir.path() + "/bin/udhcpc";
  std::string pidFile = dir.path() + "/stand-in.pid";
  // The script ignores SIGTERM, writes its own pid for the test and prints one line. Its endless
  // loop means that only SIGKILL can end it.
  std::ofstream(standIn) << "#!/bin/sh\ntrap '' TERM\necho $$ > " << pidFile
                         << "\necho started\nwhile :; do sleep 1; done\n";
  fs::permissions(standIn, fs::perms::owner_all);
  inNamespace(ns, [&] {
    Subject s(pathsUnder(dir.path()), "/nonexistent",
              [&](std::string_view) { return std::optional(standIn); });
    s.run(s.net->startDhcp());
    // Leaves the script time to write its pid file and print its line; both are read next.
    s.run(rt::sleepFor(500ms));
    ASSERT_EQ(s.view().dhcp().output().size(), 1u);
    int pid = std::stoi(readText(pidFile));
    EXPECT_FALSE(processGone(pid));

    auto started = std::chrono::steady_clock::now();
    s.run(s.net->stopDhcp());
    auto took = std::chrono::steady_clock::now() - started;
    // The lower bound sits just under the 3 s grace to allow for timer slack. An earlier end would
    // mean that the client was not given its full time.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4500ms);
    // Leaves time for the killed process to be reaped, since `processGone` stays false for a
    // zombie.
    s.run(rt::sleepFor(300ms));
    EXPECT_TRUE(processGone(pid)) << "killed and reaped";
  });
}

}  // namespace
}  // namespace qb::helper

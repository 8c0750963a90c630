// CDN lane policy routing and the start-up undo against the real kernel and
// `ip`, inside network namespaces that each test makes and always removes.
// The code under test runs in a forked child that joined the test namespace
// and has a private mount namespace; every file it touches (record, DNS
// backups, resolv.conf) lives in the test's temporary folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/testing/linux_network_test_view.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "helper/util/root_file.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Names of this file's namespaces and folders.
const std::string kRun = runPrefix("qblu");

// Runs `body` in a forked child inside `ns` (see inNamespace) that is given
// 60 s before it is killed.
void inNamespaceWithin60s(const Netns& ns, const std::function<void()>& body) {
  inNamespace(ns, body, {.limit = 60s});
}

// ---- the code under test ----

// The real runner, watched: every `ip` argument list in order, the record
// file as it was when each `ip rule add` started, and an optional fault.
class WatchingRunner : public CommandRunner {
 public:
  explicit WatchingRunner(std::string stateFile) : _stateFile(std::move(stateFile)) {}

  std::vector<std::string> ipLines;
  std::vector<std::string> recordAtRuleAdd;
  // Answers instead of running the program when it gives a result.
  std::function<std::optional<CommandResult>(const std::string& line)> fault;

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options = {}) override {
    std::string line = executable + " " + boost::algorithm::join(args, " ");
    if (executable == "ip") {
      ipLines.push_back(boost::algorithm::join(args, " "));
      if (args.size() > 1 && args[0] == "rule" && args[1] == "add")
        recordAtRuleAdd.push_back(readText(_stateFile));
    }
    if (fault) {
      if (auto answer = fault(line)) co_return *answer;
    }
    co_return co_await _inner.run(std::move(executable), std::move(args), std::move(options));
  }

  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string executable,
                                                                std::vector<std::string> args,
                                                                LineHandler onLine,
                                                                StartOptions options = {}) override {
    co_return co_await _inner.start(std::move(executable), std::move(args), std::move(onLine),
                                    std::move(options));
  }

 private:
  std::string _stateFile;
  SystemCommandRunner _inner;
};

LinuxPaths pathsUnder(const std::string& dir) {
  auto paths = LinuxPaths::forDirectories(dir + "/run", dir + "/state");
  paths.resolvConf = dir + "/etc/resolv.conf";
  paths.sysClassNet = dir + "/sys/class/net";
  paths.procSysNet = dir + "/proc/sys/net";
  return paths;
}

struct Subject {
  boost::asio::io_context io;
  std::vector<std::string> logLines;
  std::shared_ptr<WatchingRunner> runner;
  LinuxPaths paths;
  std::unique_ptr<LinuxNetwork> net;

  explicit Subject(const LinuxPaths& netPaths)
      : runner(std::make_shared<WatchingRunner>(netPaths.stateFile())), paths(netPaths) {
    Log log(
        [this](LogLevel level, std::string_view line) {
          logLines.push_back(std::string(testing::levelName(level)) + ": " + std::string(line));
        },
        nullptr);
    LinuxNetworkSettings settings;
    // No program is looked up: resolvectl would reach the machine's own
    // resolver.
    settings.programLookup = [](std::string_view) { return std::optional<std::string>(); };
    net = std::make_unique<LinuxNetwork>(runner, paths, log, "/nonexistent", nullptr, std::move(settings));
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return runFor(io, std::move(op), 30s);
  }
  testing::LinuxNetworkTestView view() { return testing::LinuxNetworkTestView(*net); }
};

// The lines of `ip -4 rule show` at preference 5100.
std::vector<std::string> laneRuleLines() {
  std::istringstream in(ipShow({"-4", "rule", "show"}));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("5100:", 0) == 0) out.push_back(line);
  }
  return out;
}

std::string laneTable() { return runProgram({"ip", "-4", "route", "show", "table", "28100"}).output; }

class LaneAndUndoNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  }
};

// A physical way out on eth0 and the tunnel's split routes on vpn_vpn.
std::unique_ptr<Netns> tunnelledNamespace() {
  auto ns = std::make_unique<Netns>(kRun + "l");
  for (std::string dev : {"eth0", "vpn_vpn"}) {
    ns->ip({"link", "add", dev, "type", "veth", "peer", "name", dev + "p"});
    ns->ip({"link", "set", dev + "p", "up"});
    ns->ip({"link", "set", dev, "up"});
  }
  ns->ip({"addr", "add", "192.0.2.10/24", "dev", "eth0"});
  ns->ip({"addr", "add", "198.18.0.5/24", "dev", "vpn_vpn"});
  ns->ip({"route", "add", "default", "via", "192.0.2.1", "dev", "eth0"});
  ns->ip({"route", "add", "0.0.0.0/1", "via", "198.18.0.1", "dev", "vpn_vpn"});
  ns->ip({"route", "add", "128.0.0.0/1", "via", "198.18.0.1", "dev", "vpn_vpn"});
  return ns;
}

TEST_F(LaneAndUndoNamespace, LaneDialsLeaveThroughThePhysicalRouteAndAreRemovedInOrder) {
  auto ns = tunnelledNamespace();
  TempDir dir{kRun};
  inNamespaceWithin60s(*ns, [&] {
    Subject s(pathsUnder(dir.path()));
    PhysicalRoute route{"192.0.2.1", "eth0", std::nullopt};

    EXPECT_EQ(s.run(s.net->routeLaneDials({"203.0.113.1", "203.0.113.2"}, route)), "192.0.2.10");
    EXPECT_THAT(laneRuleLines(), ElementsAre("5100:\tfrom 192.0.2.10 to 203.0.113.1 lookup 28100",
                                             "5100:\tfrom 192.0.2.10 to 203.0.113.2 lookup 28100"));
    EXPECT_EQ(laneTable(), "default via 192.0.2.1 dev eth0 \n");
    // Both keys were on disk before the first rule was made.
    ASSERT_EQ(s.runner->recordAtRuleAdd.size(), 2u);
    EXPECT_EQ(readHostChangeRecord(s.runner->recordAtRuleAdd[0]).laneRules,
              (std::vector<std::string>{"192.0.2.10>203.0.113.1", "192.0.2.10>203.0.113.2"}));

    // Only the lane pair leaves through eth0; the rest of the traffic to the
    // same edge, and the lane source's other traffic, stays in the tunnel.
    EXPECT_THAT(ipShow({"route", "get", "203.0.113.1", "from", "192.0.2.10"}),
                HasSubstr("dev eth0 table 28100"));
    EXPECT_THAT(ipShow({"route", "get", "203.0.113.1"}), HasSubstr("dev vpn_vpn"));
    EXPECT_THAT(ipShow({"route", "get", "203.0.113.9", "from", "192.0.2.10"}), HasSubstr("dev vpn_vpn"));

    s.run(s.net->routeLaneDials({"203.0.113.2", "203.0.113.3"}, route));
    EXPECT_THAT(laneRuleLines(), ElementsAre("5100:\tfrom 192.0.2.10 to 203.0.113.2 lookup 28100",
                                             "5100:\tfrom 192.0.2.10 to 203.0.113.3 lookup 28100"));

    s.runner->ipLines.clear();
    s.run(s.net->unrouteLaneDials());
    EXPECT_THAT(s.runner->ipLines, ElementsAre("route replace unreachable default table 28100",
                                               "rule del from 192.0.2.10/32 to 203.0.113.2/32 "
                                               "lookup 28100 pref 5100",
                                               "rule del from 192.0.2.10/32 to 203.0.113.3/32 "
                                               "lookup 28100 pref 5100",
                                               "route flush table 28100"));
    EXPECT_TRUE(laneRuleLines().empty());
    EXPECT_EQ(laneTable(), "");
    // Repeatable: the kernel's "no such file or directory" counts as gone.
    s.run(s.net->unrouteLaneDials());
    EXPECT_EQ(
        readText(s.paths.stateFile()),
        R"({"pinned":[],"laneRules":[],"laneCleanupPending":false,"dnsBackup":false,"dnsHolds":[],"dnsBackstops":[],"resolvedLinks":[]})");
    for (const auto& line : s.logLines) EXPECT_THAT(line, Not(HasSubstr("warn"))) << line;
  });
}

// What a crashed run leaves: pins (one recorded, one not), a user's static
// route to a recorded address, lane rules with and without a record, rules
// at the lane preference that are not ours, the lane table and the IPv6 guard.
std::unique_ptr<Netns> crashedNamespace(const LinuxPaths& paths) {
  auto ns = tunnelledNamespace();
  ns->ip({"route", "add", "203.0.113.5", "via", "192.0.2.1", "proto", "157"});
  ns->ip({"route", "add", "203.0.113.6", "via", "192.0.2.1", "proto", "157"});
  ns->ip({"route", "add", "203.0.113.7", "via", "192.0.2.1", "proto", "static"});
  ns->ip({"route", "add", "203.0.113.0/28", "via", "192.0.2.1", "proto", "157"});
  ns->ip({"route", "replace", "default", "via", "192.0.2.1", "dev", "eth0", "table", "28100"});
  for (std::string destination : {"203.0.113.1", "203.0.113.2"}) {
    ns->ip({"rule", "add", "from", "192.0.2.10/32", "to", destination + "/32", "lookup", "28100", "pref",
            "5100"});
  }
  ns->ip({"rule", "add", "from", "192.0.2.10/32", "to", "203.0.113.3/32", "lookup", "100", "pref", "5100"});
  ns->ip({"rule", "add", "from", "192.0.2.0/24", "to", "203.0.113.4/32", "lookup", "28100", "pref", "5100"});
  ns->ip({"-6", "route", "add", "unreachable", "::/1"});
  ns->ip({"-6", "route", "add", "unreachable", "8000::/1"});

  fs::create_directories(paths.privateDir);
  fs::permissions(paths.privateDir, fs::perms::owner_all);
  writeRootFile(
      paths.stateFile(),
      R"({"pinned":["203.0.113.5","203.0.113.7","-net"],"laneRules":["192.0.2.10>203.0.113.1"],)"
      R"("laneCleanupPending":false,"dnsBackup":false,"dnsHolds":[],"dnsBackstops":[],"resolvedLinks":[]})");
  return ns;
}

const std::vector<std::string> kForeignLaneRules{"5100:\tfrom 192.0.2.10 to 203.0.113.3 lookup 100",
                                                 "5100:\tfrom 192.0.2.0/24 to 203.0.113.4 lookup 28100"};

TEST_F(LaneAndUndoNamespace, TheStartUpUndoRemovesEveryChangeACrashedRunRecorded) {
  TempDir dir{kRun};
  auto paths = pathsUnder(dir.path());
  auto ns = crashedNamespace(paths);
  inNamespaceWithin60s(*ns, [&] {
    Subject s(paths);
    s.run(s.net->recoverAfterCrash());

    EXPECT_EQ(laneRuleLines(), kForeignLaneRules);
    EXPECT_EQ(laneTable(), "");
    EXPECT_EQ(ipShow({"-4", "route", "show", "proto", "157"}), "203.0.113.0/28 via 192.0.2.1 dev eth0 \n");
    // Only the helper's own pins go: the user's route to a recorded address
    // stays.
    EXPECT_THAT(ipShow({"-4", "route", "show"}),
                HasSubstr("203.0.113.7 via 192.0.2.1 dev eth0 proto static"));
    EXPECT_THAT(s.runner->ipLines, ::testing::Contains("route del 203.0.113.7/32 proto 157"));
    auto routes6 = ipShow({"-6", "route", "show"});
    EXPECT_THAT(routes6, Not(HasSubstr("unreachable ::/1")));
    EXPECT_THAT(routes6, Not(HasSubstr("unreachable 8000::/1")));
    for (const auto& line : s.runner->ipLines) EXPECT_THAT(line, Not(HasSubstr("-net"))) << line;

    EXPECT_FALSE(fs::exists(paths.stateFile()));
    EXPECT_TRUE(s.view().lanes().recovered());
    for (const auto& line : s.logLines) EXPECT_THAT(line, Not(HasSubstr("warn"))) << line;
  });
}

TEST_F(LaneAndUndoNamespace, ALaneRecoveryFailureIsRaisedOnlyAfterTheOtherSteps) {
  TempDir dir{kRun};
  auto paths = pathsUnder(dir.path());
  auto ns = crashedNamespace(paths);
  std::string record = readText(paths.stateFile());
  inNamespaceWithin60s(*ns, [&] {
    Subject s(paths);
    s.runner->fault = [](const std::string& line) -> std::optional<CommandResult> {
      if (line != "ip -4 rule show") return std::nullopt;
      CommandResult refused;
      refused.exitCode = 2;
      refused.errorOutput = "RTNETLINK answers: Operation not permitted";
      return refused;
    };
    std::string failure = "(none)";
    try {
      s.run(s.net->recoverAfterCrash());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "cannot inspect WSS CDN lane rules during recovery");
    // Steps 2 to 5 ran all the same.
    EXPECT_EQ(ipShow({"-4", "route", "show", "proto", "157"}), "203.0.113.0/28 via 192.0.2.1 dev eth0 \n");
    EXPECT_THAT(ipShow({"-6", "route", "show"}), Not(HasSubstr("unreachable")));
    // The lane part waits for the next attempt, with its record.
    EXPECT_EQ(readText(paths.stateFile()), record);
    EXPECT_FALSE(s.view().lanes().recovered());
    EXPECT_EQ(laneRuleLines().size(), 4u);
    EXPECT_EQ(laneTable(), "unreachable default \n") << "masked while its rules remain";

    // The next routing repeats the recovery before it routes.
    s.runner->fault = nullptr;
    PhysicalRoute route{"192.0.2.1", "eth0", std::nullopt};
    s.run(s.net->routeLaneDials({"203.0.113.8"}, route));
    auto expected = kForeignLaneRules;
    expected.push_back("5100:\tfrom 192.0.2.10 to 203.0.113.8 lookup 28100");
    EXPECT_EQ(laneRuleLines(), expected);
    EXPECT_TRUE(s.view().lanes().recovered());
    EXPECT_EQ(readHostChangeRecord(readText(paths.stateFile())).laneRules,
              (std::vector<std::string>{"192.0.2.10>203.0.113.8"}));
  });
}

}  // namespace
}  // namespace qb::helper

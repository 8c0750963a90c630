#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using ::testing::ElementsAre;
using testing::failed;
using testing::NetworkUnderTest;
using testing::printed;
using testing::readText;
namespace fs = std::filesystem;

class HostRoutePins : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  NetworkUnderTest t;
  PhysicalRoute viaGateway{"192.0.2.1", "eth0", "192.0.2.10"};
};

// The default route and every device's addresses are read side by side
// (the connect waits for one `ip` run, not two in a row); the source is the
// route's own device's primary address.
TEST_F(HostRoutePins, PhysicalRouteReadsDefaultBesidePrimaryAddress) {
  auto routes = testing::FakeReply::ok(
      "default via 198.51.100.1 dev vpn_vpn metric 1\ndefault via 192.0.2.1 dev eth0 metric 100\n");
  routes.delay = 200ms;
  auto addresses = testing::FakeReply::ok(
      "3: vpn_vpn    inet 198.18.0.9/16 scope global vpn_vpn\n"
      "4: eth00    inet 192.0.2.99/24 scope global eth00\n"
      "5: eth0    inet 192.0.2.7/24 scope global secondary eth0\n"
      "5: eth0    inet 192.0.2.10/24 brd 192.0.2.255 scope global eth0\n");
  addresses.delay = 200ms;
  t.runner->on("ip", {"-4", "route", "show", "default"}, routes);
  t.runner->on("ip", {"-4", "-o", "addr", "show", "scope", "global"}, addresses);
  auto route = runFor(io, t.net.physicalRoute(), 5s);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->gateway, "192.0.2.1");
  EXPECT_EQ(route->device, "eth0");
  EXPECT_EQ(route->source, "192.0.2.10");
  EXPECT_THAT(t.runner->lines(), ElementsAre("ip -4 route show default", "ip -4 -o addr show scope global"));
  EXPECT_EQ(t.runner->mostAtOnce(), 2) << "the addresses were read after the route, not beside it";
  EXPECT_EQ(t.runner->running(), 0) << "nothing left running once the route is read";
  EXPECT_EQ(t.runner->runs[0]->options.timeout, 30s);
  EXPECT_EQ(t.runner->runs[1]->options.timeout, 30s);
}

TEST_F(HostRoutePins, PhysicalRouteWithoutSourceOrWithoutRoute) {
  t.runner->otherwise([](const testing::FakeRun& r) {
    return r.args[1] == "route" ? printed("default dev ppp0 scope link\n") : failed(1);
  });
  auto onLink = runFor(io, t.net.physicalRoute(), 5s);
  ASSERT_TRUE(onLink);
  EXPECT_EQ(onLink->gateway, std::nullopt);
  EXPECT_EQ(onLink->source, std::nullopt);

  t.runner->runs.clear();
  t.runner->otherwise([](const testing::FakeRun&) { return failed(2, "RTNETLINK answers: boom"); });
  EXPECT_EQ(runFor(io, t.net.physicalRoute(), 5s), std::nullopt);

  t.runner->otherwise([](const testing::FakeRun&) { return printed("default via 1.2.3.4 dev vpn_vpn\n"); });
  EXPECT_EQ(runFor(io, t.net.physicalRoute(), 5s), std::nullopt);
}

// The loop table as it is loaded for `servers`.
std::string loopLoad(const std::string& servers) {
  return "nft add table inet quillbarrow_loop; delete table inet quillbarrow_loop; add table inet "
         "quillbarrow_loop; add chain inet quillbarrow_loop in { type filter hook input priority -5; policy "
         "accept; }; add rule inet quillbarrow_loop in iifname \"vpn_vpn\" ip saddr { " +
         servers + " } drop";
}

TEST_F(HostRoutePins, RepinDeletesStaleFirstThenReplacesInOrder) {
  runFor(io, t.view().pins().pin(std::vector<std::string>{"203.0.113.2", "203.0.113.3"}, viaGateway), 5s);
  t.runner->runs.clear();
  runFor(
      io,
      t.view().pins().pin(std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.1"}, viaGateway),
      5s);
  EXPECT_THAT(t.runner->lines(),
              ElementsAre("ip route del 203.0.113.3/32 proto 157",
                          "ip route replace 203.0.113.1/32 via 192.0.2.1 dev eth0 proto 157",
                          "ip route replace 203.0.113.2/32 via 192.0.2.1 dev eth0 proto 157",
                          loopLoad("203.0.113.1, 203.0.113.2")));
  EXPECT_THAT(t.view().record().pinned.items(), ElementsAre("203.0.113.1", "203.0.113.2"));
  EXPECT_EQ(
      readText(t.paths.stateFile()),
      R"({"pinned":["203.0.113.1","203.0.113.2"],"laneRules":[],"laneCleanupPending":false,"dnsBackup":false,"dnsHolds":[],"dnsBackstops":[],"resolvedLinks":[]})");
}

// The loop table loads while the VPN client dials: the pin returns once
// the routes and their record stand. Whatever comes next waits for the load
// to end: the tunnel's own routes (it stands before the tunnel carries
// anything), and a cancelled connect's unpin, which then removes the pins
// and the table, with nothing of the load left running after it.
TEST_F(HostRoutePins, TheLoopTableLoadsWhileTheClientDialsAndWhatFollowsWaitsForIt) {
  // The loop runs (a second at most) until `flag` is set.
  auto untilTrue = [this](const bool& flag) {
    for (int i = 0; i < 100 && !flag; ++i) runFor(io, rt::sleepFor(10ms), 5s);
  };
  const std::string pin1 = "ip route replace 203.0.113.1/32 via 192.0.2.1 dev eth0 proto 157";
  t.runner->on("nft", {}, testing::FakeReply::hold());
  runFor(io, t.net.pinHostRoutes(std::set<std::string>{"203.0.113.1"}, viaGateway), 5s);
  EXPECT_THAT(t.runner->lines(), ElementsAre(pin1, loopLoad("203.0.113.1")));
  EXPECT_EQ(t.runner->running(), 1) << "the pin waited for the table's load";
  EXPECT_THAT(t.view().record().pinned.items(), ElementsAre("203.0.113.1"));

  // Cancelled while the table loads: the unpin waits for the load, then the
  // pin and the table go.
  bool unpinned = false;
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await t.net.unpinHostRoutes();
    unpinned = true;
  });
  runFor(io, rt::sleepFor(200ms), 5s);
  EXPECT_FALSE(unpinned);
  EXPECT_THAT(t.runner->lines(), ElementsAre(pin1, loopLoad("203.0.113.1")))
      << "the unpin ran against the table's load";
  t.runner->on("nft", {}, CommandResult{});
  t.runner->release(1, CommandResult{});
  untilTrue(unpinned);
  EXPECT_TRUE(unpinned);
  EXPECT_THAT(t.runner->lines(),
              ElementsAre(pin1, loopLoad("203.0.113.1"), "ip route del 203.0.113.1/32 proto 157",
                          "nft delete table inet quillbarrow_loop"));
  EXPECT_TRUE(t.view().record().pinned.empty());
  EXPECT_EQ(t.runner->running(), 0) << "nothing left running";

  // Pinned again and the lease came while the table loads: the tunnel's
  // routes wait for the load.
  t.runner->runs.clear();
  t.runner->on("nft", {}, testing::FakeReply::hold());
  runFor(io, t.net.pinHostRoutes(std::set<std::string>{"203.0.113.1"}, viaGateway), 5s);
  bool up = false;
  const DhcpLease lease{"198.18.0.5", 20, std::string("198.18.0.1"), {}};
  rt::spawn(io, [&]() -> boost::asio::awaitable<void> {
    try {
      co_await t.net.bringUp(lease, std::nullopt);
    } catch (...) {
    }
    up = true;
  });
  runFor(io, rt::sleepFor(200ms), 5s);
  EXPECT_FALSE(up);
  EXPECT_THAT(t.runner->lines(), ElementsAre(pin1, loopLoad("203.0.113.1")))
      << "the tunnel's routes were set while the loop table loaded";
  t.runner->on("nft", {}, CommandResult{});
  t.runner->release(1, CommandResult{});
  untilTrue(up);
  EXPECT_TRUE(up);
  ASSERT_GE(t.runner->runs.size(), 3u);
  EXPECT_EQ(t.runner->runs[2]->args[0], "-batch") << "the tunnel's routes after the load";
}

TEST_F(HostRoutePins, OnlyAddressTextsArePinned) {
  runFor(io, t.view().pins().pin(std::vector<std::string>{"203.0.113.2"}, viaGateway), 5s);
  t.runner->runs.clear();
  // Each would be read by `ip route` as words of their own.
  for (const std::string bad : {"default", "203.0.113.9 table 7", "203.0.113.0/24", "2001:db8::1", "",
                                "203.0.113.256", "-203.0.113.9"}) {
    EXPECT_THROW(
        runFor(io, t.view().pins().pin(std::vector<std::string>{"203.0.113.3", bad}, viaGateway), 5s),
        std::invalid_argument)
        << bad;
  }
  PhysicalRoute badGateway{"192.0.2.1 table 7", "eth0", std::nullopt};
  EXPECT_THROW(runFor(io, t.view().pins().pin(std::vector<std::string>{"203.0.113.3"}, badGateway), 5s),
               std::invalid_argument);
  // Refused before any change: the earlier pin stays as it was.
  EXPECT_TRUE(t.runner->runs.empty());
  EXPECT_THAT(t.view().record().pinned.items(), ElementsAre("203.0.113.2"));
}

TEST_F(HostRoutePins, OnLinkRouteAndRefusedPinsAreKept) {
  PhysicalRoute onLink{std::nullopt, "ppp0", std::nullopt};
  t.runner->otherwise([](const testing::FakeRun& r) {
    if (r.args.size() > 2 && r.args[2] == "203.0.113.7/32") {
      return failed(2, "  Error: Nexthop has invalid gateway for 203.0.113.7.\n");
    }
    return CommandResult{};
  });
  runFor(io, t.net.pinHostRoutes(std::set<std::string>{"203.0.113.7", "203.0.113.8"}, onLink), 5s);
  EXPECT_THAT(t.runner->argLines("ip"), ElementsAre("route replace 203.0.113.7/32 dev ppp0 proto 157",
                                                    "route replace 203.0.113.8/32 dev ppp0 proto 157"));
  EXPECT_THAT(
      t.log.texts(LogLevel::warn),
      ElementsAre("a host route failed (2 pinned): Error: Nexthop has invalid gateway for <address>."));
  EXPECT_THAT(t.view().record().pinned.items(), ElementsAre("203.0.113.7", "203.0.113.8"));

  // Unpinning deletes the refused pin like any other, ignores failures, and may be repeated.
  t.runner->runs.clear();
  t.runner->otherwise(
      [](const testing::FakeRun& r) { return r.program == "ip" ? failed(2) : CommandResult{}; });
  runFor(io, t.net.unpinHostRoutes(), 5s);
  runFor(io, t.net.unpinHostRoutes(), 5s);
  EXPECT_THAT(t.runner->argLines("ip"),
              ElementsAre("route del 203.0.113.7/32 proto 157", "route del 203.0.113.8/32 proto 157"));
  EXPECT_TRUE(t.view().record().pinned.empty());
  EXPECT_EQ(readHostChangeRecord(readText(t.paths.stateFile())).pinned.size(), 0u);
}

// After a link flap the kernel has dropped some pins, or kept one over a
// route that is no longer the physical one: only those are put back.
TEST_F(HostRoutePins, RestorePutsBackOnlyMissingOrMisroutedPins) {
  runFor(
      io,
      t.view().pins().pin(std::vector<std::string>{"203.0.113.1", "203.0.113.2", "203.0.113.3"}, viaGateway),
      5s);
  struct Case {
    std::string name;
    std::string listed;  // `ip -4 route show proto 157`
    std::vector<std::string> replaced;
  };
  const std::vector<Case> cases = {
      {"all in place",
       "203.0.113.1 via 192.0.2.1 dev eth0 \n203.0.113.2 via 192.0.2.1 dev eth0 \n"
       "203.0.113.3 via 192.0.2.1 dev eth0 \n",
       {}},
      {"all gone after the flap", "", {"203.0.113.1", "203.0.113.2", "203.0.113.3"}},
      {"one gone, one over another gateway, one over another device",
       "203.0.113.1 via 192.0.2.254 dev eth0 \n203.0.113.3 via 192.0.2.1 dev wlan0 \n"
       "unreachable 198.18.0.1 \n10.0.0.0/8 via 192.0.2.1 dev eth0 \n",
       {"203.0.113.1", "203.0.113.2", "203.0.113.3"}},
      {"a pin on the link of another route",
       "203.0.113.1 dev eth0 scope link \n"
       "203.0.113.2 via 192.0.2.1 dev eth0 \n203.0.113.3 via 192.0.2.1 dev eth0 linkdown \n",
       {"203.0.113.1"}},
  };
  for (const auto& c : cases) {
    t.runner->runs.clear();
    t.runner->otherwise([&c](const testing::FakeRun& r) {
      return r.line() == "ip -4 route show proto 157" ? printed(c.listed) : CommandResult{};
    });
    EXPECT_EQ(runFor(io, t.net.restoreHostRoutes(viaGateway), 5s), static_cast<int>(c.replaced.size()))
        << c.name;
    std::vector<std::string> expected{"ip -4 route show proto 157"};
    for (const auto& a : c.replaced)
      expected.push_back("ip route replace " + a + "/32 via 192.0.2.1 dev eth0 proto 157");
    EXPECT_EQ(t.runner->lines(), expected) << c.name;
  }
  EXPECT_THAT(t.view().record().pinned.items(), ElementsAre("203.0.113.1", "203.0.113.2", "203.0.113.3"));

  // Nothing can be listed, or the kernel refuses a pin: the caller hears of it.
  t.runner->otherwise([](const testing::FakeRun&) { return failed(2, "RTNETLINK answers: boom\n"); });
  EXPECT_THROW(runFor(io, t.net.restoreHostRoutes(viaGateway), 5s), std::runtime_error);
  t.runner->otherwise([](const testing::FakeRun& r) {
    if (r.line() == "ip -4 route show proto 157") return printed("");
    return failed(2, "Error: Nexthop has invalid gateway for 203.0.113.1.\n");
  });
  try {
    runFor(io, t.net.restoreHostRoutes(viaGateway), 5s);
    ADD_FAILURE() << "a refused pin was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "a host route could not be put back: Error: Nexthop has invalid gateway for <address>.");
  }

  // Without pins nothing is listed.
  runFor(io, t.net.unpinHostRoutes(), 5s);
  t.runner->runs.clear();
  EXPECT_EQ(runFor(io, t.net.restoreHostRoutes(viaGateway), 5s), 0);
  EXPECT_TRUE(t.runner->runs.empty());
}

TEST_F(HostRoutePins, LeftoverCleanupDeletesOnlyHostPins) {
  t.runner->otherwise([](const testing::FakeRun& r) {
    if (r.args[1] == "route" && r.args[2] == "show") {
      return printed(
          "10.9.8.7 via 192.0.2.1 dev eth0 \n10.0.0.0/8 via 192.0.2.1 dev eth0\n\n"
          "unreachable 203.0.113.9\n203.0.113.4 dev ppp0 scope link\n");
    }
    return failed(2);
  });
  runFor(io, t.view().pins().removeLeftovers(), 5s);
  EXPECT_THAT(t.runner->lines(),
              ElementsAre("nft delete table inet quillbarrow_loop", "ip -4 route show proto 157",
                          "ip route del 10.9.8.7/32 proto 157", "ip route del 203.0.113.4/32 proto 157"));

  t.runner->runs.clear();
  t.runner->otherwise([](const testing::FakeRun&) { return failed(1); });
  runFor(io, t.view().pins().removeLeftovers(), 5s);
  EXPECT_EQ(t.runner->runs.size(), 2u);
}

// While servers are pinned, what comes from them through the adapter is
// dropped (the resets of the VPN client's own segments looped into the
// tunnel while a link is down); the table goes with the last pin.
TEST_F(HostRoutePins, TheLoopTableFollowsThePinsAndARefusedLoadOnlyWarns) {
  t.runner->otherwise([](const testing::FakeRun& r) {
    return r.program == "nft" ? failed(1, "Error: Could not process rule: No such file or directory\n")
                              : CommandResult{};
  });
  runFor(io, t.net.pinHostRoutes(std::set<std::string>{"203.0.113.5"}, viaGateway), 5s);
  EXPECT_THAT(t.runner->lines("nft"), ElementsAre(loopLoad("203.0.113.5")));
  EXPECT_THAT(
      t.log.texts(LogLevel::warn),
      ElementsAre("the servers could not be kept out of the tunnel while a link is down: Error: Could "
                  "not process rule: No such file or directory"));
  EXPECT_THAT(t.view().record().pinned.items(), ElementsAre("203.0.113.5")) << "the pin stands";

  t.runner->runs.clear();
  runFor(io, t.net.unpinHostRoutes(), 5s);
  runFor(io, t.net.unpinHostRoutes(), 5s);
  EXPECT_THAT(t.runner->lines("nft"), ElementsAre("nft delete table inet quillbarrow_loop"));
}

// The path as the kernel names an open file.
std::string kernelPathOf(const std::string& path) { return fs::weakly_canonical(path).string(); }

// The record is written as system calls, no program: the folder made
// private, the file's mode set before its text, the file flushed, then
// renamed into place and the folder's entries flushed.
TEST_F(HostRoutePins, RecordSaveIsPrivateAndOnDiskBeforeItCounts) {
  runFor(io, t.view().pins().pin(std::vector<std::string>{"203.0.113.1"}, viaGateway), 5s);
  const std::string temporary = kernelPathOf(t.paths.stateFile()) + ".tmp";
  EXPECT_THAT(t.disk->calls,
              ElementsAre("mode 700 " + kernelPathOf(t.paths.privateDir), "mode 600 " + temporary,
                          "flush " + temporary, "flush " + kernelPathOf(t.paths.privateDir)));
  EXPECT_THAT(t.runner->lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("chmod"))));
  EXPECT_THAT(t.runner->lines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("sync"))));
  EXPECT_EQ(fs::status(t.paths.privateDir).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(t.paths.stateFile()).permissions(), fs::perms(0600));
  EXPECT_THAT(readText(t.paths.stateFile()), ::testing::HasSubstr(R"("pinned":["203.0.113.1"])"));
}

TEST_F(HostRoutePins, RecordSaveFailuresAreLoggedAndPinningGoesOn) {
  struct Case {
    std::string failing;  // the call that fails
    int error;
    std::string warning;
  };
  const std::string temporary = kernelPathOf(t.paths.stateFile()) + ".tmp";
  const std::string folder = kernelPathOf(t.paths.privateDir);
  const Case cases[] = {
      {"mode 600 " + temporary, EROFS,
       "could not save helper state: cannot set the mode of " + t.paths.stateFile() +
           ".tmp: Read-only file system"},
      {"flush " + temporary, EIO,
       "could not save helper state: cannot flush " + t.paths.stateFile() + ".tmp: Input/output error"},
      {"flush " + folder, EIO,
       "could not save helper state: cannot sync the directory " + t.paths.privateDir +
           ": Input/output error"},
      // The folder's own mode was never a failure of the save.
      {"mode 700 " + folder, EPERM, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    t.log.clear();
    t.disk->failing = {{c.failing, c.error}};
    runFor(io, t.view().pins().pin(std::vector<std::string>{"203.0.113.1"}, viaGateway), 5s);
    if (c.warning.empty())
      EXPECT_THAT(t.log.texts(LogLevel::warn), ::testing::IsEmpty());
    else
      EXPECT_THAT(t.log.texts(LogLevel::warn), ElementsAre(c.warning));
    EXPECT_THAT(t.view().record().pinned.items(), ElementsAre("203.0.113.1"));
    EXPECT_FALSE(fs::exists(t.paths.stateFile() + ".tmp")) << "no temporary is left";
  }
}

TEST_F(HostRoutePins, RecordWriteIsPrivateAndNeverFollowsALink) {
  fs::create_directories(t.paths.privateDir);
  fs::create_directories(t.paths.stateDir);
  std::ofstream(t.paths.resolvBackup()) << "nameserver 192.0.2.53\n";
  std::string victim = t.dir.path() + "/victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, t.paths.stateFile() + ".tmp");
  std::ofstream(t.paths.stateFile()) << "old";

  runFor(io, t.view().pins().pin(std::vector<std::string>{"203.0.113.1"}, viaGateway), 5s);
  EXPECT_EQ(readText(victim), "untouched");
  EXPECT_EQ(
      readText(t.paths.stateFile()),
      R"({"pinned":["203.0.113.1"],"laneRules":[],"laneCleanupPending":false,"dnsBackup":true,"dnsHolds":[],"dnsBackstops":[],"resolvedLinks":[]})");
  struct stat info {};
  ASSERT_EQ(::lstat(t.paths.stateFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.paths.stateFile() + ".tmp")));
}

}  // namespace
}  // namespace qb::helper

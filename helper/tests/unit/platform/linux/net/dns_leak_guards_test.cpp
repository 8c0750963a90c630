// The guards that keep look-ups off the physical networks while the helper
// manages DNS: the resolvers held unreachable while the tunnel is down and
// backstopped below the tunnel's route for the whole session, and LLMNR,
// mDNS and the DNS default route off on the other links in systemd-resolved
// mode.
// resolvectl and ip are scripted; nothing touches the machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using ::testing::ElementsAre;
using testing::failed;
using testing::FakeRun;
using ::testing::IsEmpty;
using testing::printed;
using testing::readText;
namespace fs = std::filesystem;

// Builds its own LinuxNetwork instead of using NetworkUnderTest, because these tests need
// resolv.conf redirected into the temporary folder and a program look-up that answers by name, so
// that resolvectl can be present or absent.
class DnsLeakGuards : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  testing::TempDir dir;
  std::shared_ptr<testing::FakeCommandRunner> runner = std::make_shared<testing::FakeCommandRunner>();
  testing::LogCapture log;
  // Program name to path, empty by default, which means not installed. The network's look-up reads
  // it through `this` on each call, so a test can add resolvectl after the network is built. With
  // it the DNS goes through systemd-resolved, without it through resolv.conf.
  std::map<std::string, std::string> programs;
  LinuxPaths paths = [this] {
    auto p = LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
    p.resolvConf = dir.path() + "/etc/resolv.conf";
    p.sysClassNet = dir.path() + "/sys/class/net";
    p.procSysNet = dir.path() + "/proc/sys/net";
    return p;
  }();
  // Has to stay below dir, runner, log, programs and paths: members are initialised in declaration
  // order and make() uses the ones above.
  std::unique_ptr<LinuxNetwork> net = make();
  testing::LinuxNetworkTestView view() { return testing::LinuxNetworkTestView(*net); }

  std::unique_ptr<LinuxNetwork> make() {
    return std::make_unique<LinuxNetwork>(
        runner, paths, log.log(), "/usr/sbin/quillbarrow-helper", nullptr,
        LinuxNetworkSettings{250ms, [this](std::string_view name) -> std::optional<std::string> {
                               auto found = programs.find(std::string(name));
                               if (found == programs.end()) return std::nullopt;
                               return found->second;
                             }});
  }
  // Only the folder is made, not the file, so a test begins with no resolv.conf and readText gives
  // "" until an apply writes one.
  void SetUp() override { fs::create_directories(dir.path() + "/etc"); }
  void run(boost::asio::awaitable<void> op) { runFor(io, std::move(op), 1min); }
  // "program args", the program by its name only; `only` keeps one program.
  std::vector<std::string> lines(const std::string& only = {}) const {
    std::vector<std::string> out;
    for (const auto& r : runner->runs) {
      if (!only.empty() && r->name() != only) continue;
      // A copy with the bare name, so that line() prints "resolvectl llmnr" for a run of
      // /usr/bin/resolvectl. The scripts given to the runner see the original run and must match
      // the full path; ip is run by its bare name, so there both look the same.
      FakeRun shown;
      shown.program = r->name();
      shown.args = r->args;
      out.push_back(shown.line());
    }
    return out;
  }
  // Cuts the raw state file from the key to the first ']' after it, for example "dnsHolds":[]. It
  // relies on there being no space after the colon and no ']' inside a value. The result is one
  // string in a list, and a missing key shows as <no key>, so it cannot pass for an empty array.
  std::vector<std::string> recorded(const std::string& key) const {
    auto text = readText(paths.stateFile());
    auto at = text.find("\"" + key + "\":");
    return at == std::string::npos ? std::vector<std::string>{"<no key>"}
                                   : std::vector<std::string>{text.substr(at, text.find(']', at) - at + 1)};
  }
};

// ---- the resolvers while the tunnel is down ----

TEST_F(DnsLeakGuards, HeldResolversAreRecordedUnreachableAndReleasedOnce) {
  // A hold covers the resolvers that were applied, so the apply comes first. Its own ip commands,
  // the backstops, are then cleared from the list to leave only those of the hold.
  run(net->applyDns({"198.18.0.1", "2001:db8::53"}, std::nullopt));
  runner->runs.clear();
  run(net->holdDns());
  // One host route for each resolver, /32 for IPv4 and /128 for IPv6. "replace" also succeeds when
  // such a route is already there, and proto 157 marks it so that a start after a crash can list
  // it.
  EXPECT_THAT(lines("ip"), ElementsAre("ip -4 route replace unreachable 198.18.0.1/32 proto 157",
                                       "ip -6 route replace unreachable 2001:db8::53/128 proto 157"));
  EXPECT_THAT(recorded("dnsHolds"), ElementsAre(R"("dnsHolds":["198.18.0.1","2001:db8::53"])"));
  // A second hold in the same outage adds nothing.
  runner->runs.clear();
  run(net->holdDns());
  EXPECT_THAT(lines("ip"), IsEmpty());

  runner->runs.clear();
  run(net->releaseDnsHold());
  EXPECT_THAT(lines("ip"), ElementsAre("ip -4 route del unreachable 198.18.0.1/32 proto 157",
                                       "ip -6 route del unreachable 2001:db8::53/128 proto 157"));
  EXPECT_THAT(recorded("dnsHolds"), ElementsAre(R"("dnsHolds":[])"));
  runner->runs.clear();
  // The first release emptied the record, so the second has nothing left to delete.
  run(net->releaseDnsHold());
  EXPECT_THAT(lines("ip"), IsEmpty());
}

TEST_F(DnsLeakGuards, NothingIsHeldWithoutAppliedDnsAndTheRestoreEndsAHold) {
  run(net->holdDns());
  EXPECT_THAT(lines("ip"), IsEmpty());

  run(net->applyDns({"198.18.0.1"}, std::nullopt));
  // A refused hold is a warning; it is still recorded, so the teardown tries it.
  runner->otherwise([](const FakeRun& r) {
    // Set after the apply, so the backstops were made normally and only the hold is refused. Other
    // programs still succeed.
    return r.name() == "ip" ? failed(2, "RTNETLINK answers: Operation not permitted\n") : CommandResult{};
  });
  run(net->holdDns());
  EXPECT_TRUE(
      log.has(LogLevel::warn,
              "a resolver could not be held off the physical network: RTNETLINK answers: Operation not "
              "permitted"));
  runner->otherwise([](const FakeRun&) { return CommandResult{}; });
  runner->runs.clear();
  run(net->restoreDns());
  // The hold goes first, then the backstop: its two rules before the route in table 28101, so no
  // rule is left pointing at a table that has already lost its route.
  EXPECT_THAT(lines("ip"),
              ElementsAre("ip -4 route del unreachable 198.18.0.1/32 proto 157",
                          "ip -4 rule del to 198.18.0.1/32 lookup main suppress_prefixlength 0 pref 5090",
                          "ip -4 rule del to 198.18.0.1/32 lookup 28101 pref 5091",
                          "ip -4 route del unreachable 198.18.0.1/32 table 28101"));
  EXPECT_THAT(recorded("dnsHolds"), ElementsAre(R"("dnsHolds":[])"));
  // The restored DNS names no resolver of ours: nothing to hold any more.
  runner->runs.clear();
  run(net->holdDns());
  EXPECT_THAT(lines("ip"), IsEmpty());
}

// Before the helper notices a loss, the tunnel's routes are already gone: the
// backstops stand from the first apply to the teardown.
TEST_F(DnsLeakGuards, ResolversHaveABackstopFromTheFirstApplyToTheTeardown) {
  const std::vector<std::string> made{
      "ip -4 route replace unreachable 198.18.0.1/32 table 28101 proto 157",
      "ip -4 rule add to 198.18.0.1/32 lookup main suppress_prefixlength 0 pref 5090",
      "ip -4 rule add to 198.18.0.1/32 lookup 28101 pref 5091",
      "ip -6 route replace unreachable 2001:db8::53/128 table 28101 proto 157",
      "ip -6 rule add to 2001:db8::53/128 lookup main suppress_prefixlength 0 pref 5090",
      "ip -6 rule add to 2001:db8::53/128 lookup 28101 pref 5091"};
  // A list rather than a string, because the expected text is "": no entry means that ip has not
  // run yet, one empty entry means that it ran before resolv.conf was written.
  std::vector<std::string> confAtFirstIp;
  runner->otherwise([&](const FakeRun& r) {
    if (r.name() == "ip" && confAtFirstIp.empty()) confAtFirstIp.push_back(readText(paths.resolvConf));
    return CommandResult{};
  });
  run(net->applyDns({"198.18.0.1", "2001:db8::53"}, std::nullopt));
  EXPECT_EQ(lines("ip"), made);
  EXPECT_THAT(confAtFirstIp, ElementsAre("")) << "made before resolv.conf names the resolvers";
  EXPECT_THAT(recorded("dnsBackstops"), ElementsAre(R"("dnsBackstops":["198.18.0.1","2001:db8::53"])"));

  // A reconnect's apply, a loss and the tunnel back leave them standing.
  runner->runs.clear();
  run(net->applyDns({"198.18.0.1", "2001:db8::53"}, std::nullopt));
  run(net->holdDns());
  run(net->releaseDnsHold());
  // The hold and its release do run ip here, but on the main table, so table 28101 must not appear
  // in any of these commands.
  for (const auto& l : lines("ip")) EXPECT_EQ(l.find("28101"), std::string::npos) << l;

  // The teardown removes them last; one already gone is no error, one that
  // cannot be removed is a failure and stays recorded for the next try.
  runner->runs.clear();
  runner->otherwise([](const FakeRun& r) {
    // Refuses just one of the three deletes for the IPv6 resolver, which is enough to keep that
    // resolver in the record.
    if (r.line() == "ip -6 rule del to 2001:db8::53/128 lookup 28101 pref 5091")
      return failed(2, "RTNETLINK answers: Operation not permitted\n");
    if (r.line().find("ip -4 rule del") == 0)
      return failed(2, "RTNETLINK answers: No such file or directory\n");
    return CommandResult{};
  });
  // A backstop that stays behind makes the restore throw, unlike a refused hold, which is only a
  // warning. The IPv4 resolver is still finished and leaves the record.
  EXPECT_THROW(run(net->restoreDns()), std::runtime_error);
  EXPECT_THAT(recorded("dnsBackstops"), ElementsAre(R"("dnsBackstops":["2001:db8::53"])"));
  runner->otherwise([](const FakeRun&) { return CommandResult{}; });
  runner->runs.clear();
  run(net->restoreDns());
  // The retry runs all three deletes for the resolver still recorded, including the two that were
  // not refused last time. This is why an entry already gone must not count as an error.
  EXPECT_THAT(lines("ip"),
              ElementsAre("ip -6 rule del to 2001:db8::53/128 lookup main suppress_prefixlength 0 pref 5090",
                          "ip -6 rule del to 2001:db8::53/128 lookup 28101 pref 5091",
                          "ip -6 route del unreachable 2001:db8::53/128 table 28101"));
  EXPECT_THAT(recorded("dnsBackstops"), ElementsAre(R"("dnsBackstops":[])"));
}

// No state file is written here, so the leftovers are found from what ip lists: holds by proto
// 157, backstop rules by their priority and table.
TEST_F(DnsLeakGuards, AStartAfterACrashRemovesLeftoverHoldsOnly) {
  runner->otherwise([](const FakeRun& r) {
    if (r.line() == "ip -4 rule show")
      return printed(
          "0:\tfrom all lookup local\n5090:\tfrom all to 198.18.0.1 lookup main suppress_prefixlength 0\n"
          "5091:\tfrom all to 198.18.0.1 lookup 28101\n5100:\tfrom 10.0.0.2 to 10.0.0.9 lookup 28100\n"
          "32766:\tfrom all lookup main\n");
    // Three routes with the same mark, but only the single host is taken for a hold; the /8 and
    // the default route stay. ip prints a host without its prefix length, and the delete adds the
    // /32 again.
    if (r.line() == "ip -4 route show type unreachable proto 157")
      return printed("unreachable 198.18.0.1 \nunreachable 10.0.0.0/8 \nunreachable default \n");
    // The attributes after the address are not part of it: the delete names just 2001:db8::53/128.
    if (r.line() == "ip -6 route show type unreachable proto 157")
      return printed("unreachable 2001:db8::53 metric 1024 pref medium\n");
    return CommandResult{};
  });
  run(net->recoverAfterCrash());
  const auto ip = lines("ip");
  EXPECT_THAT(ip, ::testing::Contains("ip -4 route del unreachable 198.18.0.1/32 proto 157"));
  EXPECT_THAT(ip, ::testing::Contains("ip -6 route del unreachable 2001:db8::53/128 proto 157"));
  // The backstops by their priorities and table, nothing of the lane rules.
  EXPECT_EQ(std::count(ip.begin(), ip.end(), "ip -4 rule del pref 5090"), 1);
  EXPECT_EQ(std::count(ip.begin(), ip.end(), "ip -4 rule del pref 5091"), 1);
  EXPECT_THAT(ip, ::testing::Contains("ip -4 route flush table 28101"));
  // Flushed for IPv6 too, although the scripted IPv6 rule listing is empty: clearing the table
  // does not depend on finding a rule.
  EXPECT_THAT(ip, ::testing::Contains("ip -6 route flush table 28101"));
  // Five rules were listed and two are deleted by priority. The one at 5100 uses table 28100 and
  // is not a backstop, and the rules at 0 and 32766 are the system's own.
  EXPECT_EQ(std::count_if(ip.begin(), ip.end(),
                          [](const std::string& l) { return l.starts_with("ip -4 rule del pref"); }),
            2);
  for (const auto& l : ip) {
    EXPECT_EQ(l.find("10.0.0.0"), std::string::npos) << l;
    EXPECT_EQ(l.find("del unreachable default"), std::string::npos) << l;
  }
}

// ---- LLMNR and mDNS in systemd-resolved mode ----

const char* kLlmnr =
    "Global: yes\nLink 1 (lo): no\nLink 2 (eth0): yes\nLink 3 (eth1): resolve\nLink 9 (vpn_vpn): yes\n";
// The link named -x has mDNS on but gets no command, since its name would read as an option. eth0
// is off already, which leaves eth1 as the only link to change.
const char* kMdns = "Global: no\nLink 2 (eth0): no\nLink 3 (eth1): yes\nLink 4 (-x): yes\n";
// Only eth0 is both another link and set to yes. The adapter's own "no" is changed to yes by a
// separate command.
const char* kDefaultRoute = "Link 1 (lo): no\nLink 2 (eth0): yes\nLink 3 (eth1): no\nLink 9 (vpn_vpn): no\n";

TEST_F(DnsLeakGuards, OtherLinksLoseLlmnrAndMdnsWhileResolvedCarriesTheDnsAndGetThemBack) {
  programs["resolvectl"] = "/usr/bin/resolvectl";
  runner->otherwise([](const FakeRun& r) {
    if (r.line() == "/usr/bin/resolvectl llmnr") return printed(kLlmnr);
    if (r.line() == "/usr/bin/resolvectl mdns") return printed(kMdns);
    if (r.line() == "/usr/bin/resolvectl default-route") return printed(kDefaultRoute);
    return CommandResult{};
  });
  run(net->applyDns({"198.18.0.1"}, std::nullopt));
  // The adapter gets its server and the "~." domain before the other links are changed. The flush
  // comes last, so answers cached under the old settings are dropped once the new ones all stand.
  // The Global line and the adapter's own line in the listings lead to no switch-off.
  EXPECT_THAT(lines("resolvectl"),
              ElementsAre("resolvectl status", "resolvectl dns vpn_vpn 198.18.0.1",
                          "resolvectl domain vpn_vpn ~.", "resolvectl llmnr", "resolvectl llmnr eth0 no",
                          "resolvectl llmnr eth1 no", "resolvectl mdns", "resolvectl mdns eth1 no",
                          "resolvectl default-route", "resolvectl default-route eth0 no", "resolvectl domain",
                          "resolvectl default-route vpn_vpn yes", "resolvectl flush-caches"));
  // An entry is the link, the setting and the value from before. The value matters: eth1 had LLMNR
  // on "resolve", and putting back a plain "yes" would change the machine.
  EXPECT_THAT(recorded("resolvedLinks"),
              ElementsAre(R"("resolvedLinks":["eth0 llmnr yes","eth1 llmnr resolve",)"
                          R"("eth1 mdns yes","eth0 default-route yes"])"));

  // A put-back that fails is said; the others are still put back.
  runner->runs.clear();
  runner->otherwise([](const FakeRun& r) {
    return r.line() == "/usr/bin/resolvectl mdns eth1 yes" ? failed(1, "Failed to set mDNS")
                                                           : CommandResult{};
  });
  run(net->restoreDns());
  // Put back in the order of the record, then the adapter is reverted and the cache flushed. The
  // failing third command stops none of the later ones.
  EXPECT_THAT(lines("resolvectl"),
              ElementsAre("resolvectl llmnr eth0 yes", "resolvectl llmnr eth1 resolve",
                          "resolvectl mdns eth1 yes", "resolvectl default-route eth0 yes",
                          "resolvectl revert vpn_vpn", "resolvectl flush-caches"));
  EXPECT_TRUE(log.has(LogLevel::warn, "resolvectl eth1 mdns yes failed (exit code 1): not put back"));
  // The record is emptied in spite of the failure, so a failed put-back is warned about once and
  // not tried again, unlike a backstop.
  EXPECT_THAT(recorded("resolvedLinks"), ElementsAre(R"("resolvedLinks":[])"));
}

TEST_F(DnsLeakGuards, ASecondApplyKeepsTheFirstValuesAndAFailedListingOnlyWarns) {
  programs["resolvectl"] = "/usr/bin/resolvectl";
  runner->otherwise([](const FakeRun& r) {
    if (r.line() == "/usr/bin/resolvectl llmnr") return printed(kLlmnr);
    // Without a listing there is no earlier value to record, so mDNS is left alone. The apply
    // carries on and LLMNR is still recorded.
    if (r.line() == "/usr/bin/resolvectl mdns") return failed(1, "Failed to get mDNS");
    return CommandResult{};
  });
  run(net->applyDns({"198.18.0.1"}, std::nullopt));
  EXPECT_TRUE(log.has(LogLevel::warn, "resolvectl mdns failed (exit code 1): other links keep it"));
  // The reconnect's apply finds LLMNR off already (by us) and keeps the
  // values from before.
  runner->otherwise([](const FakeRun& r) {
    // eth0 shows the helper's own "no", and eth1 now reads "yes" where "resolve" was recorded.
    // Taking either as the earlier value would lose the real one, so the first entry for a link
    // and setting wins.
    if (r.line() == "/usr/bin/resolvectl llmnr") return printed("Link 2 (eth0): no\nLink 3 (eth1): yes\n");
    return CommandResult{};
  });
  run(net->applyDns({"198.18.0.1"}, std::nullopt));
  EXPECT_THAT(recorded("resolvedLinks"),
              ElementsAre(R"("resolvedLinks":["eth0 llmnr yes","eth1 llmnr resolve"])"));
}

// What `resolvectl domain` lists: search domains on eth0, a routing domain
// on eth1, one a later read could not give back exactly on eth2.
const char* kDomains =
    "Global: corp.example\nLink 2 (eth0): home.arpa lan\nLink 3 (eth1): ~corp.example\n"
    "Link 4 (eth2): bad,domain\nLink 5 (eth3):\nLink 9 (vpn_vpn): ~.\n";

TEST_F(DnsLeakGuards, OtherLinksLoseTheirDomainsForTheSessionAndGetThemBackExactly) {
  // A physical link's own domain outranks the adapter's "~." in resolved:
  // names under it, and single-label names completed with it, would go to
  // that link's servers.
  programs["resolvectl"] = "/usr/bin/resolvectl";
  runner->otherwise([](const FakeRun& r) {
    if (r.line() == "/usr/bin/resolvectl domain") return printed(kDomains);
    return CommandResult{};
  });
  run(net->applyDns({"198.18.0.1"}, std::nullopt));
  const auto applied = lines("resolvectl");
  // The trailing space is an empty last argument, which is how resolvectl clears a link's domains.
  EXPECT_THAT(applied, ::testing::Contains("resolvectl domain eth0 "));
  EXPECT_THAT(applied, ::testing::Contains("resolvectl domain eth1 "));
  for (const auto& l : applied) {
    EXPECT_FALSE(l.starts_with("resolvectl domain eth2")) << l;
    // eth3 lists no domains, so there is nothing to clear or to put back.
    EXPECT_FALSE(l.starts_with("resolvectl domain eth3")) << l;
    EXPECT_NE(l, "resolvectl domain vpn_vpn ") << l;
  }
  EXPECT_TRUE(log.has(LogLevel::warn, "the domains of eth2 cannot be recorded: it keeps them"));
  // Everything after "domain" is the value, so an entry may hold several names separated by
  // spaces, and the "~" of a routing domain is kept.
  EXPECT_THAT(recorded("resolvedLinks"),
              ElementsAre(R"("resolvedLinks":["eth0 domain home.arpa lan","eth1 domain ~corp.example"])"));
  // Cleared only after the record holds what to put back.
  const auto& runs = runner->runs;
  const auto clear = std::find_if(runs.begin(), runs.end(), [](const auto& r) {
    return r->line() == "/usr/bin/resolvectl domain eth0 ";
  });
  ASSERT_NE(clear, runs.end());
  // Checks the argument itself, as the joined line shows an empty one only as a space at its end.
  EXPECT_EQ((*clear)->args.back(), "");

  // The reconnect's apply finds them cleared by us and keeps the first values.
  runner->otherwise([](const FakeRun& r) {
    // The empty lists are the helper's own doing. Recording them would make the restore give back
    // nothing.
    if (r.line() == "/usr/bin/resolvectl domain") return printed("Link 2 (eth0):\nLink 3 (eth1):\n");
    return CommandResult{};
  });
  run(net->applyDns({"198.18.0.1"}, std::nullopt));
  EXPECT_THAT(recorded("resolvedLinks"),
              ElementsAre(R"("resolvedLinks":["eth0 domain home.arpa lan","eth1 domain ~corp.example"])"));

  runner->runs.clear();
  runner->otherwise([](const FakeRun&) { return CommandResult{}; });
  run(net->restoreDns());
  EXPECT_THAT(lines("resolvectl"),
              ElementsAre("resolvectl domain eth0 home.arpa lan", "resolvectl domain eth1 ~corp.example",
                          "resolvectl revert vpn_vpn", "resolvectl flush-caches"));
  const auto put = std::find_if(runner->runs.begin(), runner->runs.end(), [](const auto& r) {
    return r->line() == "/usr/bin/resolvectl domain eth0 home.arpa lan";
  });
  ASSERT_NE(put, runner->runs.end());
  // The recorded text is split again, one argument for each domain. The joined line would look the
  // same with "home.arpa lan" as a single argument, hence the check on args.
  EXPECT_THAT((*put)->args, ElementsAre("domain", "eth0", "home.arpa", "lan"));
  EXPECT_THAT(recorded("resolvedLinks"), ElementsAre(R"("resolvedLinks":[])"));
}

TEST_F(DnsLeakGuards, AStartAfterACrashPutsBackRecordedDomainsAndRefusesForgedOnes) {
  programs["resolvectl"] = "/usr/bin/resolvectl";
  // No apply has run in this test, so the folder for the state file has to be made by hand.
  // recoverAfterCrash picks up the file although the network was built before it was written.
  fs::create_directories(paths.privateDir);
  std::ofstream(paths.stateFile())
      << R"({"pinned":[],"laneRules":[],"resolvedLinks":["eth0 domain home.arpa ~lan","eth1 domain --set=x","eth2 domain ok -x","eth3 domain"]})";
  run(net->recoverAfterCrash());
  const auto resolvectl = lines("resolvectl");
  EXPECT_THAT(resolvectl, ::testing::Contains("resolvectl domain eth0 home.arpa ~lan"));
  // Names starting with a dash must not reach resolvectl, where they would read as options,
  // neither as the first domain (eth1) nor as a later one (eth2). The eth3 entry has no domain at
  // all and gives no command.
  for (const auto& l : resolvectl) {
    EXPECT_EQ(l.find("--set"), std::string::npos) << l;
    EXPECT_EQ(l.find("-x"), std::string::npos) << l;
    EXPECT_FALSE(l.starts_with("resolvectl domain eth3")) << l;
  }
}

TEST_F(DnsLeakGuards, AStartAfterACrashPutsBackTheRecordedLinkSettings) {
  programs["resolvectl"] = "/usr/bin/resolvectl";
  fs::create_directories(paths.privateDir);
  // What a crashed run left, with one entry a hostile edit could have made.
  std::ofstream(paths.stateFile())
      << R"({"pinned":[],"laneRules":[],"resolvedLinks":["eth0 llmnr yes","eth1 mdns resolve","--set=x llmnr yes","eth2 llmnr maybe","eth0 default-route yes"]})";
  run(net->recoverAfterCrash());
  const auto resolvectl = lines("resolvectl");
  EXPECT_THAT(resolvectl, ::testing::Contains("resolvectl llmnr eth0 yes"));
  EXPECT_THAT(resolvectl, ::testing::Contains("resolvectl mdns eth1 resolve"));
  EXPECT_THAT(resolvectl, ::testing::Contains("resolvectl default-route eth0 yes"));
  // Both parts of an entry are checked: "--set=x" is refused as a link name and "maybe" as a
  // value. The good entries before and after them are still put back.
  for (const auto& l : resolvectl) {
    EXPECT_EQ(l.find("--set"), std::string::npos) << l;
    EXPECT_EQ(l.find("maybe"), std::string::npos) << l;
  }

  // Without resolved at that start they wait in the record for the next restore.
  runner->runs.clear();
  programs.clear();
  std::ofstream(paths.stateFile()) << R"({"pinned":[],"laneRules":[],"resolvedLinks":["eth0 llmnr yes"]})";
  // A fresh network stands for a new start of the helper, with nothing carried over in memory from
  // the recovery above.
  net = make();
  run(net->recoverAfterCrash());
  // The entry can't be applied without resolvectl, but dropping it would lose the only note of
  // what eth0 had before.
  EXPECT_THAT(view().record().resolvedLinks.items(), ElementsAre("eth0 llmnr yes"));
}

}  // namespace
}  // namespace qb::helper

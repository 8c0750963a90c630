/*
 * Checks how the network helper steers lane traffic with `ip`: one policy rule per source and
 * destination pair, leading to routing table 28100, plus the record of those rules in memory and
 * in a state file. A fake runner takes the place of `ip`, answers by command line and keeps the
 * runs, so tests compare the exact command order with the record, the file and the log. The first
 * routing runs the crash recovery before its own work, so tests either expect those commands or
 * finish the recovery first. Table-driven tests build a new network object per case, because
 * record and recovery state carry over between calls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "helper/platform/linux/net/linux_network.hpp"
#include "helper/tests/unit/platform/linux/net/fake_host_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::failed;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NetworkUnderTest;
using ::testing::Not;
using testing::printed;
using testing::readText;
namespace fs = std::filesystem;

std::string rule(const std::string& operation, const std::string& source, const std::string& destination) {
  return "rule " + operation + " from " + source + "/32 to " + destination + "/32 lookup 28100 pref 5100";
}

// With this route in the table, a packet that matches a lane rule is refused instead of falling
// through to the main table. It therefore has to come before any rule or route is taken away, and
// "replace" lets it run repeatedly.
const std::string kMask = "route replace unreachable default table 28100";
// Empties the table, the mask included, so it belongs after the rule deletions.
const std::string kFlush = "route flush table 28100";
// Like the two lines above it lacks the program name; lookups by whole command line need "ip " in
// front.
const std::string kAddrShow = "-4 -o addr show dev eth0 scope global";

// Turns the exception of a coroutine into its text. The fixed text for a run without exception
// makes a missing failure show up as a readable mismatch; a result value is dropped.
template <class T>
std::string failureOf(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  try {
    runFor(io, std::move(op), 5s);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Fixture with a scripted host: a test changes the reply fields between calls, and the handler
// installed by SetUp reads them anew on each command.
class LaneRoutes : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  NetworkUnderTest t;
  PhysicalRoute route{"192.0.2.1", "eth0", std::nullopt};
  // The address that the fake `ip` reports for eth0. Changing it between two routings simulates a
  // host that got a new address.
  std::string source = "192.0.2.10";
  // Answers by the whole command line ("ip rule add ..."); anything else
  // succeeds.
  std::map<std::string, CommandResult> scripted;
  // Called before the reply is chosen, so a test can look at the state file at the moment a
  // command is issued.
  std::function<void(const testing::FakeRun&)> onRun;

  void SetUp() override {
    // The order matters: the hook sees each run first, and scripted replies go before the built-in
    // address reply so that a test can override it.
    t.runner->otherwise([this](const testing::FakeRun& r) {
      if (onRun) onRun(r);
      if (auto it = scripted.find(r.line()); it != scripted.end()) return it->second;
      if (r.line() == "ip " + kAddrShow) {
        // The escaped backslash arrives as a single one, which `ip -o` prints where its normal
        // output breaks the line.
        return printed("2: eth0    inet " + source +
                       "/24 brd 192.0.2.255 scope global eth0\\    valid_lft forever\n");
      }
      return CommandResult{};
    });
  }

  // The start-up lane recovery done, on a host without leftovers.
  void recovered() {
    // Clearing the runs afterwards lets the expected command lists begin with the routing itself.
    runFor(io, t.view().lanes().recoverAfterCrash(), 5s);
    ASSERT_TRUE(t.view().lanes().recovered());
    t.runner->runs.clear();
  }

  // Returns the source address that the routing chose. The set sorts the destinations, which
  // matches the order of rules in the expected lists.
  std::string routeTo(std::set<std::string> destinations) {
    return runFor(io, t.net.routeLaneDials(std::move(destinations), route), 5s);
  }
  std::vector<std::string> lanes() { return t.view().record().laneRules.items(); }
  // Parses the file again instead of asking the object, so it shows what a restarted process would
  // find.
  std::vector<std::string> storedLanes() const {
    return readHostChangeRecord(readText(t.paths.stateFile())).laneRules;
  }
};

// Follows a whole session: recovery, first routing, normal end.
TEST_F(LaneRoutes, FirstRoutingRecoversThenRecordsTheKeysBeforeAddingRules) {
  std::vector<std::string> storedAtFirstAdd;
  onRun = [&](const testing::FakeRun& r) {
    // In "rule add ..." the second argument is "add". Once the snapshot holds keys, later adds no
    // longer replace it.
    if (r.program == "ip" && r.args.size() > 1 && r.args[1] == "add" && storedAtFirstAdd.empty())
      storedAtFirstAdd = storedLanes();
  };
  EXPECT_EQ(routeTo({"203.0.113.1", "203.0.113.2"}), "192.0.2.10");

  const std::string s = "192.0.2.10";
  // The commands up to the flush belong to the recovery. Then the source address is looked up and
  // the table gets its real route before the rules that lead to it exist.
  EXPECT_THAT(t.runner->argLines("ip"),
              ElementsAre(kMask, "-4 rule show", kMask, kFlush, kAddrShow,
                          "route replace default via 192.0.2.1 dev eth0 table 28100",
                          rule("add", s, "203.0.113.1"), rule("add", s, "203.0.113.2")));
  // Both keys are on disk before the first rule is added. A crash between the two adds thus leaves
  // a record that names every rule that may exist.
  EXPECT_THAT(storedAtFirstAdd, ElementsAre(s + ">203.0.113.1", s + ">203.0.113.2"));
  EXPECT_THAT(lanes(), ElementsAre(s + ">203.0.113.1", s + ">203.0.113.2"));
  EXPECT_TRUE(t.view().lanes().recovered());
  // Covers the recovery commands as well as those of the routing.
  for (const auto& r : t.runner->runs) EXPECT_EQ(r->options.timeout, 30s) << r->line();

  // A session that ends normally leaves an empty record behind.
  runFor(io, t.net.unrouteLaneDials(), 5s);
  // The file stays with empty lists, unlike after a recovery, which deletes it. The comparison is
  // on the exact text, so key order and spacing count.
  EXPECT_EQ(
      readText(t.paths.stateFile()),
      R"({"pinned":[],"laneRules":[],"laneCleanupPending":false,"dnsBackup":false,"dnsHolds":[],"dnsBackstops":[],"resolvedLinks":[]})");
}

// Going from destinations 1 and 2 to 2 and 3 deletes the rule for 1 and adds the one for 3; the
// rule for 2 is not touched. Stale rules go before the table route is replaced, and neither mask
// nor flush is needed.
TEST_F(LaneRoutes, ReroutingDeletesStaleRulesKeepsWantedOnesAndAddsNewOnes) {
  recovered();
  const std::string s = source;
  routeTo({"203.0.113.1", "203.0.113.2"});
  t.runner->runs.clear();

  routeTo({"203.0.113.2", "203.0.113.3"});
  EXPECT_THAT(
      t.runner->argLines("ip"),
      ElementsAre(kAddrShow, rule("del", s, "203.0.113.1"),
                  "route replace default via 192.0.2.1 dev eth0 table 28100", rule("add", s, "203.0.113.3")));
  EXPECT_THAT(lanes(), ElementsAre(s + ">203.0.113.2", s + ">203.0.113.3"));
  EXPECT_THAT(storedLanes(), ElementsAre(s + ">203.0.113.2", s + ">203.0.113.3"));

  // A new physical address makes every rule stale; an on-link route has no
  // "via".
  t.runner->runs.clear();
  // The copy in s keeps the old address, so the expected deletions name the source under which the
  // rules were made.
  source = "198.51.100.7";
  route = PhysicalRoute{std::nullopt, "eth0", std::nullopt};
  EXPECT_EQ(routeTo({"203.0.113.2", "203.0.113.3"}), "198.51.100.7");
  EXPECT_THAT(t.runner->argLines("ip"),
              ElementsAre(kAddrShow, rule("del", s, "203.0.113.2"), rule("del", s, "203.0.113.3"),
                          "route replace default dev eth0 table 28100", rule("add", source, "203.0.113.2"),
                          rule("add", source, "203.0.113.3")));
  EXPECT_THAT(lanes(), ElementsAre(source + ">203.0.113.2", source + ">203.0.113.3"));
}

// A cleanup goes through mask, rule deletions and flush even if a step fails, then reports one
// flag for each of the three.
TEST_F(LaneRoutes, CleanupCountsAGoneRuleAsDoneAndReportsWhatWasLeft) {
  struct Case {
    std::string name;
    CommandResult mask, del, flush;
    std::string failure;  // empty: the cleanup completes
  };
  // An empty result means success. A failed mask alone does not fail the cleanup, as the third
  // case shows: the flush that follows worked. The message still reports the mask when something
  // else failed. A missing rule is recognised by the error text, in any letter case.
  const std::vector<Case> cases{
      {"all succeed", {}, {}, {}, ""},
      {"rule gone", {}, failed(2, "RTNETLINK answers: No such file or directory\n"), {}, ""},
      {"rule gone, other case", failed(2), failed(2, "rtnetlink answers: NO SUCH FILE OR DIRECTORY"), {}, ""},
      {"rule refused",
       {},
       failed(2, "RTNETLINK answers: Operation not permitted"),
       {},
       "WSS CDN lane cleanup failed (mask: true, rules: false, table: true)"},
      {"flush failed",
       failed(2),
       {},
       failed(2),
       "WSS CDN lane cleanup failed (mask: false, rules: true, table: false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkUnderTest fresh;
    std::map<std::string, CommandResult> answers{
        {"ip " + kMask, c.mask},
        {"ip " + rule("del", "192.0.2.10", "203.0.113.1"), c.del},
        {"ip " + kFlush, c.flush},
    };
    fresh.runner->otherwise([&](const testing::FakeRun& r) {
      if (r.line() == "ip " + kAddrShow) return printed("2: eth0 inet 192.0.2.10/24 scope global eth0\n");
      if (r.args.size() > 1 && r.args[1] == "show") return CommandResult{};
      auto it = answers.find(r.line());
      // Scripted failures wait until the recovery is over. The first routing runs the same mask
      // and flush commands, and a failure there would spoil the set-up.
      return it == answers.end() || !fresh.view().lanes().recovered() ? CommandResult{} : it->second;
    });
    runFor(io, fresh.net.routeLaneDials({"203.0.113.1", "203.0.113.2"}, route), 5s);
    fresh.runner->runs.clear();

    // The cleanup runs once per case: through failureOf if it should fail, otherwise directly, so
    // that an unexpected exception ends the test with its own message.
    auto failure = c.failure.empty() ? std::string() : failureOf(io, fresh.net.unrouteLaneDials());
    if (c.failure.empty()) runFor(io, fresh.net.unrouteLaneDials(), 5s);
    EXPECT_EQ(failure, c.failure);
    // After a refused deletion the second rule is still deleted and the table still flushed.
    EXPECT_THAT(fresh.runner->argLines("ip"), ElementsAre(kMask, rule("del", "192.0.2.10", "203.0.113.1"),
                                                          rule("del", "192.0.2.10", "203.0.113.2"), kFlush));
    bool pending = !c.failure.empty();
    EXPECT_EQ(fresh.view().record().laneCleanupPending, pending);
    EXPECT_THAT(readText(fresh.paths.stateFile()),
                HasSubstr(std::string("\"laneCleanupPending\":") + (pending ? "true" : "false")));
    // A refused deletion keeps its key: the rule may still exist.
    auto left = c.name == "rule refused" ? std::vector<std::string>{"192.0.2.10>203.0.113.1"}
                                         : std::vector<std::string>{};
    // After a failed flush the list is empty although work remains, so the pending flag is what
    // carries the unfinished table cleanup forward.
    EXPECT_EQ(fresh.view().record().laneRules.items(), left);
  }
}

// The recovery comes first so that the scripted flush failure hits the end of the session and not
// the start-up.
TEST_F(LaneRoutes, APendingCleanupRunsBeforeTheNextRouting) {
  recovered();
  routeTo({"203.0.113.1"});
  scripted["ip " + kFlush] = failed(1, "Error: boom");
  EXPECT_EQ(failureOf(io, t.net.unrouteLaneDials()),
            "WSS CDN lane cleanup failed (mask: true, rules: true, table: false)");
  EXPECT_THAT(readText(t.paths.stateFile()), HasSubstr("\"laneCleanupPending\":true"));

  scripted.clear();
  t.runner->runs.clear();
  routeTo({"203.0.113.1"});
  // The mask and flush are repeated without a rule deletion, because the failed cleanup had
  // already removed the rule and its key. The normal routing follows.
  EXPECT_THAT(
      t.runner->argLines("ip"),
      ElementsAre(kMask, kFlush, kAddrShow, "route replace default via 192.0.2.1 dev eth0 table 28100",
                  rule("add", source, "203.0.113.1")));
  EXPECT_FALSE(t.view().record().laneCleanupPending);
}

// Each case breaks one step of a second routing, in the order in which the routing takes the
// steps.
TEST_F(LaneRoutes, AFailedRoutingRemovesAllLaneRoutingBeforeItRaises) {
  struct Case {
    std::string name;
    std::string failingLine;  // without "ip "
    CommandResult result;
    std::string failure;
  };
  const std::string s = "192.0.2.10";
  // The first case exits with success but lists no IPv4 address, which counts the same as a failed
  // look-up. For a refused table the error text is trimmed and each address in it becomes
  // "<address>", so the message reveals none.
  const std::vector<Case> cases{
      {"no source address", kAddrShow, printed("2: eth0 inet6 2001:db8::1/64 scope global\n"),
       "no physical source address on eth0 for WSS CDN lane"},
      {"address look-up failed", kAddrShow, failed(1), "no physical source address on eth0 for WSS CDN lane"},
      {"stale rule kept", rule("del", s, "203.0.113.9"), failed(2, "RTNETLINK answers: Permission denied"),
       "a stale WSS CDN lane rule could not be removed"},
      {"table refused", "route replace default via 192.0.2.1 dev eth0 table 28100",
       failed(2, "  Error: Nexthop has invalid gateway 192.0.2.1 for 203.0.113.5.\n"),
       "WSS CDN lane route table failed: Error: Nexthop has invalid gateway "
       "<address> for <address>."},
      {"rule refused", rule("add", s, "203.0.113.2"), failed(2, "RTNETLINK answers: File exists"),
       "a WSS CDN lane rule failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkUnderTest fresh;
    bool staleSetUp = false;
    fresh.runner->otherwise([&](const testing::FakeRun& r) {
      // Cuts the program name and the blank after it, so "ip route flush table 28100" becomes
      // "route flush table 28100".
      std::string line = r.line().substr(r.program.size() + 1);
      if (staleSetUp && line == c.failingLine) return c.result;
      if (line == kAddrShow) return printed("2: eth0    inet " + s + "/24 scope global eth0\n");
      return CommandResult{};
    });
    runFor(io, fresh.net.routeLaneDials({"203.0.113.9"}, route), 5s);
    staleSetUp = true;
    fresh.runner->runs.clear();

    EXPECT_EQ(failureOf(io, fresh.net.routeLaneDials({"203.0.113.1", "203.0.113.2"}, route)), c.failure);
    auto ip = fresh.runner->argLines("ip");
    // Stops before back() is called on an empty list.
    ASSERT_GE(ip.size(), 2u);
    // The last word is always the removal of the whole lane routing.
    EXPECT_EQ(ip.back(), kFlush);
    auto left = c.name == "stale rule kept" ? std::vector<std::string>{s + ">203.0.113.9"}
                                            : std::vector<std::string>{};
    // Just the rule whose deletion was refused keeps its key. In the other cases the old rule and
    // the new ones are gone from the record.
    EXPECT_EQ(fresh.view().record().laneRules.items(), left);
    EXPECT_THAT(readHostChangeRecord(readText(fresh.paths.stateFile())).laneRules,
                ElementsAreArray(fresh.view().record().laneRules.items()));
    if (c.name == "rule refused") {
      // The refused rule is deleted in case the kernel made it after all.
      EXPECT_THAT(ip, ::testing::Contains(rule("del", s, "203.0.113.2")));
    }
  }
}

// The record is saved before any rule is added, so a save that fails must stop the routing before
// it changes the host.
TEST_F(LaneRoutes, AFailedRecordSaveChangesNothingOnTheHost) {
  recovered();
  const std::string temporary = t.paths.stateFile() + ".tmp";
  // The fake disk is told to fail the step that sets mode 600 on the temporary file. That file
  // does not exist yet, and weakly_canonical accepts such a path.
  t.disk->failing = {{"mode 600 " + fs::weakly_canonical(temporary).string(), EROFS}};
  const std::string why = "cannot set the mode of " + temporary + ": Read-only file system";
  EXPECT_EQ(failureOf(io, t.net.routeLaneDials({"203.0.113.1"}, route)), why);
  // The address look-up merely reads, and with nothing changed no cleanup commands follow.
  EXPECT_THAT(t.runner->argLines("ip"), ElementsAre(kAddrShow));
  // The keys meant for the failed save are taken out of memory again.
  EXPECT_THAT(lanes(), IsEmpty());
  EXPECT_THAT(t.log.texts(LogLevel::warn), ElementsAre("could not save helper state: " + why));
}

// A text such as "-all" could be taken for an option by `ip`, so it must not reach a command line,
// neither for adding nor for deleting.
TEST_F(LaneRoutes, OnlyKeysOfTwoIpv4AddressesReachIp) {
  recovered();
  // A destination that is no address is recorded, then refused without a run of
  // `ip`.
  EXPECT_EQ(failureOf(io, t.net.routeLaneDials({"-all", "203.0.113.1"}, route)),
            "a WSS CDN lane rule failed");
  for (const auto& line : t.runner->argLines("ip")) EXPECT_THAT(line, Not(HasSubstr("-all"))) << line;
  EXPECT_THAT(lanes(), IsEmpty());

  // Keys of the record file are read with the same check.
  for (std::string key : {"192.0.2.10", "192.0.2.10>", ">203.0.113.1", "192.0.2.10>203.0.113.1>203.0.113.2",
                          "192.0.2.10>203.0.113.1/24", "192.0.2.10>table", "192.0.2.10 >203.0.113.1"}) {
    // The keys fail for different reasons: no separator, an empty side, a second separator, a
    // prefix length, a word instead of an address, a blank.
    EXPECT_FALSE(laneKeyParts(key)) << key;
  }
  EXPECT_EQ(laneKeyParts("192.0.2.10>203.0.113.1"),
            std::make_optional(std::pair<std::string, std::string>{"192.0.2.10", "203.0.113.1"}));
}

// ---- the start-up lane recovery ----

class LaneRecovery : public LaneRoutes {
 protected:
  // The folder has to exist first, since opening a file stream does not create it. The temporary
  // stream closes at the end of the statement, so the text is on disk before the recovery reads
  // it.
  void writeState(const std::string& text) {
    fs::create_directories(t.paths.privateDir);
    std::ofstream(t.paths.stateFile()) << text;
  }
  std::vector<std::string> deletedRules() const {
    std::vector<std::string> out;
    for (const auto& line : t.runner->argLines("ip")) {
      if (line.rfind("rule del ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// Rules are found in the kernel's list even without a record file, and a rule is deleted only if
// preference, table and both host addresses fit.
TEST_F(LaneRecovery, DeletesOnlyHostRulesToTheLaneTableFoundInTheKernel) {
  // The first two 5100 lines match: a bare address and one with /32 mean the same, and words after
  // the table are allowed. The others each miss in one point, such as table 281000, which merely
  // begins with 28100, or preference 51000.
  scripted["ip -4 rule show"] = printed(
      "0:\tfrom all lookup local\n"
      "5100:\tfrom 10.0.0.1 to 10.0.0.2 lookup 28100\n"
      "  5100:  from 10.0.0.1/32 to 10.0.0.3/32 lookup 28100 proto static\n"
      "5100:\tfrom 10.0.0.1 to 10.0.0.4 lookup 100\n"
      "5100:\tfrom 10.0.0.0/24 to 10.0.0.5 lookup 28100\n"
      "5100:\tfrom 10.0.0.1 to 10.0.0.6/31 lookup 28100\n"
      "5100:\tfrom 10.0.0.1/32/32 to 10.0.0.7 lookup 28100\n"
      "5100:\tfrom all to 10.0.0.8 lookup 28100\n"
      "5100:\tfrom 10.0.0.1 to 10.0.0.9 lookup 281000\n"
      "51000:\tfrom 10.0.0.1 to 10.0.0.10 lookup 28100\n"
      "32766:\tfrom all lookup main\n");
  runFor(io, t.view().lanes().recoverAfterCrash(), 5s);
  // The table is masked before the rules are inspected and again as the first step of the cleanup.
  EXPECT_THAT(t.runner->argLines("ip"),
              ElementsAre(kMask, "-4 rule show", kMask, rule("del", "10.0.0.1", "10.0.0.2"),
                          rule("del", "10.0.0.1", "10.0.0.3"), kFlush));
  EXPECT_FALSE(fs::exists(t.paths.stateFile())) << "no record file was there, and none is left";
  EXPECT_TRUE(t.view().lanes().recovered());

  // Once per process.
  t.runner->runs.clear();
  // The recovered state makes this call return without running a command.
  runFor(io, t.view().lanes().recoverAfterCrash(), 5s);
  EXPECT_THAT(t.runner->runs, IsEmpty());
}

// Of the pins just the plain IPv4 address is undone, and of the six lane keys the two made of two
// addresses. The rest are passed over.
TEST_F(LaneRecovery, UndoesWellFormedRecordEntriesAndDeletesTheRecord) {
  writeState(
      R"({"pinned":["10.1.2.3","not-an-ip","-6","2001:db8::1","10.1.2.4/32"],)"
      R"("laneRules":["10.0.0.1>10.0.0.2","10.0.0.1","10.0.0.1>10.0.0.2>10.0.0.3","10.0.0.1>x",)"
      R"("10.0.0.1>-f","10.0.0.1>10.0.0.4"],"laneCleanupPending":true,"dnsBackup":false,"dnsHolds":[],"dnsBackstops":[],"resolvedLinks":[]})");
  runFor(io, t.view().lanes().recoverAfterCrash(), 5s);
  // Pinned routes are deleted after the rule listing and before the cleanup starts.
  EXPECT_THAT(t.runner->argLines("ip"),
              ElementsAre(kMask, "-4 rule show", "route del 10.1.2.3/32 proto 157", kMask,
                          rule("del", "10.0.0.1", "10.0.0.2"), rule("del", "10.0.0.1", "10.0.0.4"), kFlush));
  EXPECT_FALSE(fs::exists(t.paths.stateFile()));
  // A malformed entry inside a well-formed list is skipped silently; a list of the wrong shape
  // gives a warning, as the next test shows.
  EXPECT_THAT(t.log.texts(LogLevel::warn), IsEmpty());
}

TEST_F(LaneRecovery, AnUnreadableRecordIsLoggedAndDeletedAfterTheCleanup) {
  struct Case {
    std::string text;
    std::string warning;
    std::vector<std::string> ip;
  };
  // The lane commands run whatever the file holds. In the third case the bad "pinned" value also
  // keeps the valid lane key after it from being used.
  const std::vector<Case> cases{
      {"{\"pinned\":[", "ignoring unreadable state file: not JSON: ", {kMask, "-4 rule show", kMask, kFlush}},
      {"[\"10.1.2.3\"]",
       "ignoring unreadable state file: not a JSON object",
       {kMask, "-4 rule show", kMask, kFlush}},
      {R"({"pinned":"10.1.2.3","laneRules":["10.0.0.1>10.0.0.2"]})",
       "ignoring unreadable state file: \"pinned\" is not an array of strings",
       {kMask, "-4 rule show", kMask, kFlush}},
      // Pins deleted before the bad key stay deleted; the rest of the file is
      // skipped.
      {R"({"pinned":["10.1.2.3"],"laneRules":["10.0.0.1>10.0.0.2",7]})",
       "ignoring unreadable state file: \"laneRules\" is not an array of "
       "strings",
       {kMask, "-4 rule show", "route del 10.1.2.3/32 proto 157", kMask, kFlush}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NetworkUnderTest fresh;
    fs::create_directories(fresh.paths.privateDir);
    std::ofstream(fresh.paths.stateFile()) << c.text;
    runFor(io, fresh.view().lanes().recoverAfterCrash(), 5s);
    EXPECT_THAT(fresh.runner->argLines("ip"), ElementsAreArray(c.ip));
    auto warnings = fresh.log.texts(LogLevel::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // Compares the beginning, because the detail after "not JSON: " is left open.
    EXPECT_THAT(warnings[0], ::testing::StartsWith(c.warning));
    // A record that cannot be read is not kept for another try, and the recovery counts as done.
    EXPECT_FALSE(fs::exists(fresh.paths.stateFile()));
    EXPECT_TRUE(fresh.view().lanes().recovered());
  }
}

TEST_F(LaneRecovery, AFailedRecoveryKeepsTheRecordAndIsRepeatedByTheNextRouting) {
  // Holds just two of the record's keys; the recovery accepts that and still deletes the rule
  // named here.
  const std::string kept = R"({"pinned":[],"laneRules":["10.0.0.1>10.0.0.2"]})";
  struct Case {
    std::string failingLine;
    std::string failure;
  };
  // One case for each command whose failure stops the recovery; the flush case gets as far as
  // deleting the rule.
  const std::vector<Case> cases{
      {"ip " + kMask, "cannot mask WSS CDN lane table during recovery"},
      {"ip -4 rule show", "cannot inspect WSS CDN lane rules during recovery"},
      {"ip " + kFlush, "WSS CDN lane cleanup failed (mask: true, rules: true, table: false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failingLine);
    NetworkUnderTest fresh;
    fs::create_directories(fresh.paths.privateDir);
    std::ofstream(fresh.paths.stateFile()) << kept;
    // The handler captures this by reference, so clearing it later repairs the host for the next
    // attempt.
    bool failing = true;
    fresh.runner->otherwise([&](const testing::FakeRun& r) {
      if (failing && r.line() == c.failingLine)
        return failed(2, "RTNETLINK answers: Operation not permitted");
      if (r.line() == "ip " + kAddrShow) return printed("2: eth0 inet 192.0.2.10/24 scope global eth0\n");
      return CommandResult{};
    });
    EXPECT_EQ(failureOf(io, fresh.view().lanes().recoverAfterCrash()), c.failure);
    EXPECT_FALSE(fresh.view().lanes().recovered());
    ASSERT_TRUE(fs::exists(fresh.paths.stateFile()));

    // The next routing repeats the recovery first, and fails with it while it
    // fails.
    EXPECT_EQ(failureOf(io, fresh.net.routeLaneDials({"203.0.113.1"}, route)), c.failure);
    failing = false;
    runFor(io, fresh.net.routeLaneDials({"203.0.113.1"}, route), 5s);
    // The runs are not cleared between the attempts, so the check below searches them together. In
    // the flush case the rule was already deleted by the first attempt.
    EXPECT_TRUE(fresh.view().lanes().recovered());
    // The recorded rule went in one of the attempts.
    EXPECT_THAT(fresh.runner->argLines("ip"), ::testing::Contains(rule("del", "10.0.0.1", "10.0.0.2")));
    // The key from the old record is gone, and the new routing's key has taken its place.
    EXPECT_THAT(fresh.view().record().laneRules.items(), ElementsAre("192.0.2.10>203.0.113.1"));
  }
}

}  // namespace
}  // namespace qb::helper

/*
 * Runs teardown() over fakes and checks which steps run, in what order, and what is logged. One
 * test goes through a whole engine session; the others use TeardownBench, which sets the fakes up
 * as a connected session with the block on. Its start() leaves the teardown in progress, so that a
 * test can hold a step and look at the state between groups, while run() drives it to its end. The
 * network steps come first and the block goes last, and a step that fails is logged without
 * stopping those after it.
 */
#include "helper/engine/run/teardown.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "helper/testing/engine_harness.hpp"
#include "helper/testing/engine_parts.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;

// The teardown alone, over the engine's components and the fakes, with a
// host left as a connected kill-switch session leaves it.
class TeardownBench : public EngineFakes {
 public:
  // The work is done in the body because `io` is the last member and exists only once the others
  // have been initialised.
  TeardownBench() {
    deps = fakeDeps(io.get_executor());
    parts = std::make_unique<EngineContextParts>(deps, "bench", deps.monoMs);

    const KillSwitchRules rules{"vpn_vpn", {"198.51.100.7"}, std::nullopt};
    // Engaging through the keeper sets both the fake firewall's block and the stored intent, the
    // pair that the tests later expect to go or stay together.
    qb::testing::runFor(io, parts->keeper.engage(rules, {}), 1min);
    network->pinned = {"198.51.100.7"};
    network->laneDestinations = {"203.0.113.9"};
    network->laneRouted = true;
    network->dhcpRunning = true;
    network->upLease = network->offer;
    network->dnsServers = {"10.211.0.1"};
    // Setting up may log too; the tests compare whole lists of warnings, so they start from an
    // empty log.
    log.clear();
  }

  // Starts the teardown without waiting for it; `done` tells when it ended.
  void start(bool keepBlock = false, bool plan = false) {
    // The error is kept rather than rethrown, so a test can tell a teardown that failed from one
    // that is still waiting.
    boost::asio::co_spawn(io, teardown(parts->ctx, keepBlock, plan), [this](std::exception_ptr e) {
      done = true;
      error = e;
    });
    qb::testing::settle(io);
  }
  void run(bool keepBlock = false, bool plan = false) {
    qb::testing::runFor(io, teardown(parts->ctx, keepBlock, plan), 10min);
  }
  void settle() { qb::testing::settle(io); }
  void advance(rt::LoopClock::duration d) { qb::testing::advance(io, d); }

  EngineDeps deps;
  std::unique_ptr<EngineContextParts> parts;
  bool done = false;
  std::exception_ptr error;
  // Last, so that it goes first.
  boost::asio::io_context io;
};

// This needs a real connect, since that is where the MTU is changed. With 1380 requested the sets
// are 1380 and then 1500 on the way down; without a request there is none, and the link stays at
// 1500 throughout.
TEST(Teardown, PutsTheTunnelMtuBackOnlyWhenTheHelperChangedIt) {
  struct Row {
    std::optional<int> requestMtu;
    std::vector<int> wantSets;
  };
  for (const Row& row : {Row{1380, {1380, 1500}}, Row{std::nullopt, {}}}) {
    SCOPED_TRACE(row.requestMtu.value_or(0));
    EngineHarness h;
    auto request = EngineHarness::request();
    if (row.requestMtu) request.tuning = TuningProfile{}.copyWith({.mtu = *row.requestMtu});
    h.connect(request);
    ASSERT_TRUE(h.runUntil(VpnState::connected));
    h.run(h.engine->disconnect());
    EXPECT_EQ(h.network->mtuSets, row.wantSets);
    EXPECT_EQ(h.network->mtu, 1500);
    EXPECT_FALSE(h.view().session());
    EXPECT_EQ(h.network->calls("unpinHostRoutes"), 1) << "one teardown per session";
    EXPECT_EQ(h.backend->disconnects, 1);
  }
}

TEST(Teardown, RunsItsGroupsOneAfterAnotherAndTheStepsOfAGroupTogether) {
  // Each hang holds a different group, so each release below lets the teardown move on by exactly
  // one.
  TeardownBench b;
  b.network->hang("stopDhcp");
  b.network->hang("unpinHostRoutes");
  b.network->hang("unrouteLaneDials");
  b.start();

  // The first group: all five steps started; the second waits for the DHCP step.
  EXPECT_EQ(b.parts->lifecycle.teardowns(), 1);
  EXPECT_EQ(b.backend->disconnects, 1);
  EXPECT_EQ(b.network->calls("bringDown"), 1);
  EXPECT_EQ(b.network->calls("restoreDns"), 1);
  EXPECT_EQ(b.network->calls("stopDhcp"), 1);
  EXPECT_EQ(b.network->calls("unpinHostRoutes"), 0);
  // The lease and the DNS servers are already gone although the DHCP step still hangs: the steps
  // of a group do not wait for each other.
  EXPECT_FALSE(b.network->upLease);
  EXPECT_TRUE(b.network->dnsServers.empty());

  b.network->release("stopDhcp");
  b.settle();
  EXPECT_EQ(b.network->calls("unpinHostRoutes"), 1);
  EXPECT_EQ(b.network->calls("unrouteLaneDials"), 0);

  b.network->release("unpinHostRoutes");
  b.settle();
  EXPECT_EQ(b.network->calls("unrouteLaneDials"), 1);
  // With only the lane routes left the block is still on; it is lifted after the last network
  // step.
  EXPECT_EQ(b.killSwitch->removes, 0);
  EXPECT_TRUE(b.killSwitch->blocking());

  b.network->release("unrouteLaneDials");
  b.settle();
  EXPECT_TRUE(b.done);
  EXPECT_FALSE(b.error);
  EXPECT_EQ(b.killSwitch->removes, 1);
  EXPECT_FALSE(b.killSwitch->blocking());
  EXPECT_FALSE(b.store->stored);
  EXPECT_TRUE(b.network->clean());
  EXPECT_EQ(b.parts->lifecycle.teardowns(), 0);
  EXPECT_TRUE(b.log.texts(LogLevel::warn).empty());
  // Nothing was slow enough to be named.
  for (const auto& line : b.log.texts(LogLevel::info)) EXPECT_NE(line.rfind("teardown took ", 0), 0u) << line;
}

// The error text is the same in each row, so the expected line differs only in the step's name.
// These names are the teardown's own: "routes" is bringDown and "account" is the backend's
// disconnect. Comparing the whole list proves that there is one warning and no more.
TEST(Teardown, AFailingStepIsOneWarningWithItsNameAndTheLaterStepsStillRun) {
  struct Row {
    std::string step;
    std::function<void(TeardownBench&)> fail;
  };
  const std::vector<Row> rows = {
      {"dns", [](TeardownBench& b) { b.network->failWith("restoreDns", "resolv.conf is busy"); }},
      {"dhcp", [](TeardownBench& b) { b.network->failWith("stopDhcp", "resolv.conf is busy"); }},
      {"routes", [](TeardownBench& b) { b.network->failWith("bringDown", "resolv.conf is busy"); }},
      {"account", [](TeardownBench& b) { b.backend->disconnectErrors = {"resolv.conf is busy"}; }},
      {"host routes",
       [](TeardownBench& b) { b.network->failWith("unpinHostRoutes", "resolv.conf is busy"); }},
      {"lane routes",
       [](TeardownBench& b) { b.network->failWith("unrouteLaneDials", "resolv.conf is busy"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    TeardownBench b;
    row.fail(b);
    b.run();
    EXPECT_EQ(b.log.texts(LogLevel::warn),
              std::vector<std::string>{"teardown " + row.step + " failed: resolv.conf is busy"});
    // Every step ran once, the failed one included, and the block went last.
    for (const char* op : {"stopDhcp", "bringDown", "restoreDns", "unpinHostRoutes", "unrouteLaneDials"})
      EXPECT_EQ(b.network->calls(op), 1) << op;
    EXPECT_EQ(b.backend->disconnects, 1);
    EXPECT_FALSE(b.killSwitch->blocking());
    EXPECT_FALSE(b.store->stored);
    EXPECT_EQ(b.parts->lifecycle.teardowns(), 0);
  }

  // The kill switch step fails last of all: the block and its intent stay.
  TeardownBench b;
  // When the removal fails the stored intent must stay with the block, so that the record still
  // matches the firewall.
  b.killSwitch->failRemove();
  b.run();
  EXPECT_TRUE(b.log.has(LogLevel::warn, "teardown kill switch failed: the firewall refused the rule set"));
  EXPECT_TRUE(b.network->clean());
  EXPECT_TRUE(b.killSwitch->blocking());
  EXPECT_TRUE(b.store->stored);
  EXPECT_EQ(b.parts->lifecycle.teardowns(), 0);
}

TEST(Teardown, OnlyStepsOfHalfASecondOrMoreAreNamedInTheSummaryLine) {
  struct Slow {
    const char* op;
    std::chrono::milliseconds took;
  };
  struct Row {
    std::vector<Slow> slow;
    std::optional<std::string> line;
  };
  // Steps in successive groups add up: 600 + 400 ms is 1.0 s, with only the 600 ms step named. Two
  // steps of 499 ms take almost a second together but give no line, as neither reaches the limit.
  // In the third row DHCP and DNS overlap, so the total is 700 + 1500 ms, and DNS at exactly 500
  // ms is named.
  const std::vector<Row> rows = {
      {{{"restoreDns", 600ms}, {"unpinHostRoutes", 400ms}}, "teardown took 1.0 s (dns 0.6 s)"},
      {{{"restoreDns", 499ms}, {"unrouteLaneDials", 499ms}}, std::nullopt},
      // Steps of one group overlap: the total is not their sum.
      {{{"stopDhcp", 700ms}, {"restoreDns", 500ms}, {"unrouteLaneDials", 1500ms}},
       "teardown took 2.2 s (dns 0.5 s, dhcp 0.7 s, lane routes 1.5 s)"},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line.value_or("no line"));
    TeardownBench b;
    for (const Slow& s : row.slow) b.network->slow(s.op, s.took);
    b.run();
    std::vector<std::string> summaries;
    for (const auto& text : b.log.texts(LogLevel::info))
      if (text.rfind("teardown took ", 0) == 0) summaries.push_back(text);
    EXPECT_EQ(summaries, row.line ? std::vector<std::string>{*row.line} : std::vector<std::string>{});
  }
}

// Only the kill switch step is left out; the network is cleaned up as in a full teardown.
TEST(Teardown, KeepingTheBlockLeavesItAndItsIntentAndSaysWhy) {
  TeardownBench b;
  b.run(true);
  EXPECT_TRUE(b.log.has(LogLevel::info, "kill switch stays on: the user did not disconnect"));
  EXPECT_TRUE(b.killSwitch->blocking());
  EXPECT_TRUE(b.store->stored);
  EXPECT_EQ(b.killSwitch->removes, 0);
  EXPECT_TRUE(b.network->clean());
}

// Each listed error fails one attempt: one error makes the retry succeed, two make it fail as
// well. There is no third attempt.
TEST(Teardown, APlanSessionsAccountStepGivesUpAfterFiveSecondsAndRetriesInTheBackground) {
  struct Row {
    std::vector<std::string> errors;
    std::vector<std::string> warns;
    std::optional<std::string> info;
  };
  const std::vector<Row> rows = {
      {{}, {}, std::nullopt},
      {{"timed out"},
       {"teardown account failed (timed out): retrying in the background"},
       "teardown account done on the retry"},
      {{"timed out", "the client does not answer"},
       {"teardown account failed (timed out): retrying in the background",
        "teardown account retry failed: the client does not answer"},
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.errors.size());
    TeardownBench b;
    b.backend->disconnectErrors = row.errors;
    b.run(false, true);
    // The retry is not part of what run() waits for, so the loop has to be settled before the
    // attempts are counted.
    b.settle();
    const std::size_t tries = row.errors.empty() ? 1 : 2;
    ASSERT_EQ(b.backend->disconnects, static_cast<int>(tries));
    EXPECT_EQ(b.backend->disconnectLimits,
              std::vector<std::optional<std::chrono::nanoseconds>>(tries, std::chrono::seconds(5)));
    // The first attempt is made in the foreground and the retry is marked as background; both
    // carry the five-second limit.
    const std::vector<bool> waitedTurn =
        tries == 1 ? std::vector<bool>{false} : std::vector<bool>{false, true};
    EXPECT_EQ(b.backend->disconnectBackgrounds, waitedTurn);
    EXPECT_EQ(b.log.texts(LogLevel::warn), row.warns);
    EXPECT_EQ(b.log.has(LogLevel::info, "teardown account done on the retry"), row.info.has_value());
    // The step itself never fails the teardown.
    EXPECT_TRUE(b.network->clean());
    EXPECT_FALSE(b.killSwitch->blocking());
  }

  // A plain session's account step waits for the client's own limits.
  TeardownBench plain;
  // Without the plan flag no limit is passed at all, which shows as a single nullopt.
  plain.run();
  EXPECT_EQ(plain.backend->disconnectLimits,
            std::vector<std::optional<std::chrono::nanoseconds>>{std::nullopt});
  EXPECT_EQ(plain.backend->disconnectBackgrounds, std::vector<bool>{false});
}

}  // namespace
}  // namespace qb::helper

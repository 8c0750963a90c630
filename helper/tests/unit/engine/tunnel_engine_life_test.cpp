// The engine's service life: crash recovery at start, the warm-up, stopping
// a session that does not stop, and shutdown.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/tunnel_engine.hpp"
#include "helper/testing/engine_harness.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using S = VpnState;

// Allows one address, so rules rebuilt from a stored intent can be told from the block-everything
// set, whose address list is empty.
const KillSwitchRules kLifeRules{"vpn_vpn", {"198.51.100.7"}, std::nullopt};

// Drops the value that stop yields, so the call can be started as an awaitable<void>. The engine
// is taken by reference and must outlive the coroutine.
boost::asio::awaitable<void> lifeStop(TunnelEngine& engine) { co_await engine.stop(); }

// The step limit frees the caller of recover, not the gate. At 45 s the hung leftover session is
// logged as timed out and the next steps run, yet connects go on waiting until the hung step
// itself completes.
TEST(EngineLife, RecoveryStepsRunInOrderEachWaitedAtMost45sAndTheGateWaitsForAll) {
  EngineHarness h;
  rt::Completer<void> leftover;
  h.backend->leftoverEndHold = leftover;
  auto recovering = h.start(h.engine->recover());
  h.settle();
  EXPECT_EQ(h.backend->leftoverEnds, 1);
  EXPECT_EQ(h.network->calls("recoverAfterCrash"), 0) << "the network waits for the leftover session";

  // 44 s and 1 s add up to the 45 s limit. One second short of it the network step must not have
  // begun.
  h.advance(44s);
  EXPECT_EQ(h.network->calls("recoverAfterCrash"), 0);
  h.advance(1s);
  h.settle();
  EXPECT_TRUE(h.log.has(LogLevel::warn, "ending the leftover session failed: timed out"));
  EXPECT_TRUE(recovering->done);
  EXPECT_EQ(h.network->calls("recoverAfterCrash"), 1);
  EXPECT_EQ(h.network->calls("renewAfterRecovery"), 1);
  // No intent: a leftover table is removed as a step of its own.
  EXPECT_EQ(h.killSwitch->removes, 1);
  // The late step still holds the gate.
  EXPECT_TRUE(h.view().lifecycle().recovering());
  // The connect is queued behind the gate. Ten minutes are far beyond the step limit, so this
  // shows that no timeout lets it through.
  auto connecting = h.connect(EngineHarness::request());
  h.advance(10min);
  EXPECT_TRUE(h.backend->connects.empty());

  leftover.complete();
  ASSERT_TRUE(h.runUntil(S::connected));
  EXPECT_FALSE(h.view().lifecycle().recovering());
  EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::connected}));
}

// A load error counts as a wish to block whose details are unknown. The engine then blocks with an
// empty address list, so that not even the servers pass, and reports reconnecting with the block
// held.
TEST(EngineLife, AnUnreadableIntentBlocksAllButTheTunnelUntilADisconnectClearsIt) {
  EngineHarness h;
  // The address in this value must not reach the rules once the load fails.
  h.store->stored = KillSwitchIntent{kLifeRules, {}};
  h.store->loadError = "unexpected end of input";
  h.run(h.engine->recover());
  EXPECT_TRUE(h.log.has(LogLevel::error,
                        "kill switch intent unreadable (unexpected end of input): blocking everything"));
  ASSERT_TRUE(h.killSwitch->rules());
  EXPECT_EQ(*h.killSwitch->rules(), (KillSwitchRules{"vpn_vpn", {}, std::nullopt}));
  EXPECT_TRUE(h.view().killSwitch().storedHosts().empty());
  ASSERT_EQ(h.states(), std::vector<S>{S::reconnecting});
  EXPECT_TRUE(h.emitted.back().needsReconnect);
  EXPECT_EQ(h.engine->statusMap(h.emitted.back()).at("killSwitchHeld"), true);
  // The file is left as it is, and no clean-up takes the block away.
  EXPECT_EQ(h.store->saves + h.store->clears, 0);
  EXPECT_EQ(h.killSwitch->removes, 0);
  h.advance(1min);
  EXPECT_TRUE(h.killSwitch->blocking());

  // The stop does not need a readable intent: it removes the block and clears the store once, and
  // the status goes from reconnecting to disconnected.
  h.run(h.engine->stop());
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_EQ(h.store->clears, 1);
  EXPECT_EQ(h.states(), (std::vector<S>{S::reconnecting, S::disconnected}));
}

// When the stored rules cannot be applied again, the message follows the state the firewall
// reports afterwards: unknown gives "may not be blocked", off gives "is not blocked". Both end in
// an error status without a held block, because nothing is known to block.
TEST(EngineLife, ARestartThatCannotPutTheBlockBackReportsWhatTheFirewallSaid) {
  struct Row {
    KillSwitchState state;
    std::string message;
  };
  const std::vector<Row> rows = {
      {KillSwitchState::unknown,
       "the kill switch could not be put back after a restart and the firewall did not answer: the internet "
       "may not be blocked. Connect again to block it"},
      {KillSwitchState::off,
       "the kill switch could not be put back after a restart: the internet is not blocked. Connect again to "
       "block it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EngineHarness h;
    h.store->stored = KillSwitchIntent{kLifeRules, {{"vpn.example.net", {"198.51.100.7"}}}};
    h.killSwitch->failApply();
    h.killSwitch->reportedState = row.state;
    h.run(h.engine->recover());
    ASSERT_EQ(h.states(), std::vector<S>{S::error});
    EXPECT_EQ(h.emitted.back().errorCode, std::optional<std::string>("internal"));
    EXPECT_EQ(h.emitted.back().errorMessage, std::optional<std::string>(row.message));
    EXPECT_FALSE(h.emitted.back().needsReconnect);
    EXPECT_FALSE(h.engine->killSwitchHeld());
    EXPECT_TRUE(
        h.log.has(LogLevel::error, "kill switch could not be re-applied: the firewall refused the rule set"));
    EXPECT_TRUE(
        h.log.has(LogLevel::error,
                  "the kill switch was on and could not be put back: it is not blocking now (the stored "
                  "wish stays for the next start)"));
    // The wish stays for the next start, and recovery does not clean it away.
    EXPECT_TRUE(h.store->stored);
    EXPECT_EQ(h.store->clears, 0);
    EXPECT_EQ(h.killSwitch->removes, 0);
    EXPECT_TRUE(h.view().killSwitch().intentStored());
  }
}

// The block is set while the store is empty, so recovery has no wish to honour and removes it. No
// status, warning or error may come of that, as nothing changes for the user.
TEST(EngineLife, WithoutAnIntentALeftoverTableGoesQuietly) {
  EngineHarness h;
  h.killSwitch->setBlock(kLifeRules);
  h.run(h.engine->recover());
  h.settle();
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_TRUE(h.emitted.empty());
  EXPECT_TRUE(h.log.texts(LogLevel::warn).empty());
  EXPECT_TRUE(h.log.texts(LogLevel::error).empty());
  EXPECT_FALSE(h.view().lifecycle().recovering());
  EXPECT_EQ(h.backend->leftoverEnds, 1);
  EXPECT_EQ(h.network->calls("recoverAfterCrash"), 1);
}

// Unlike stop, a shutdown does not count as the user's wish to unblock. The block therefore stays
// up and the store is not cleared, which is what lets the following start block again.
TEST(EngineLife, AShutdownWithAHeldBlockLeavesTableAndIntentForTheNextStart) {
  EngineHarness h;
  h.store->stored = KillSwitchIntent{kLifeRules, {}};
  h.run(h.engine->recover());
  ASSERT_TRUE(h.engine->killSwitchHeld());
  h.run(h.engine->shutdown());
  EXPECT_TRUE(h.log.has(LogLevel::info, "kill switch stays on across the stop (not disconnected)"));
  EXPECT_TRUE(h.killSwitch->blocking());
  EXPECT_TRUE(h.store->stored);
  EXPECT_EQ(h.store->clears, 0);
  EXPECT_EQ(h.backend->shutdowns, 1);
  EXPECT_TRUE(h.view().publisher().closed());

  // The next start finds both and blocks again.
  EngineHarness next;
  // Just the stored intent is carried over to the second harness, so the block seen after its
  // recovery comes from applying that intent.
  next.store->stored = h.store->stored;
  next.run(next.engine->recover());
  EXPECT_TRUE(next.killSwitch->blocking());
  EXPECT_EQ(next.states(), std::vector<S>{S::reconnecting});
}

// Covers the giving-up path of a shutdown with the kill switch on: after 20 s the clean-up goes
// ahead without the session, the host is put back, but the block and its intent stay.
TEST(EngineLife, AShutdownThatGivesUpOnAStuckKillSwitchSessionKeepsAndReportsTheBlock) {
  EngineHarness h;
  h.backend->script("198.51.100.7", FakeHostScript::hanging());
  // The run is stuck in a call that does not listen to its cancel, with its
  // block and intent in place.
  h.network->hang("checkSetup");
  h.connect(EngineHarness::request(true));
  h.settle();
  ASSERT_TRUE(h.killSwitch->blocking());
  ASSERT_TRUE(h.store->stored);
  auto stopping = h.start(h.engine->shutdown());
  h.settle();
  // 19 s is one short of the limit, so the shutdown must still be waiting; the next second ends
  // the wait.
  h.advance(19s);
  EXPECT_FALSE(stopping->done);
  h.advance(1s);
  h.settle();
  EXPECT_TRUE(stopping->done);
  EXPECT_TRUE(h.log.has(LogLevel::warn, "session did not stop within 20 s; cleaning up without it"));
  EXPECT_TRUE(h.log.has(LogLevel::info, "kill switch stays on: the user did not disconnect"));
  EXPECT_TRUE(h.killSwitch->blocking());
  EXPECT_TRUE(h.store->stored);
  // The block that stands is the one the last status reports.
  EXPECT_EQ(h.states(), (std::vector<S>{S::connecting, S::disconnecting, S::disconnected}));
  EXPECT_EQ(h.engine->statusMap(h.emitted.back()).at("killSwitchHeld"), true);
  EXPECT_TRUE(h.view().publisher().closed());

  // The stuck run comes to its end here, long after the clean-up. It must add no fourth status,
  // lift no block and unpin the routes no second time.
  h.network->release("checkSetup");
  h.advance(1min);
  EXPECT_EQ(h.states().size(), 3u);
  EXPECT_TRUE(h.killSwitch->blocking());
  EXPECT_EQ(h.network->calls("unpinHostRoutes"), 1);
}

TEST(EngineLife, AShutdownEndsTheSessionThenTheClientAndClosesTheStreamLast) {
  EngineHarness h;
  h.connect(EngineHarness::request());
  ASSERT_TRUE(h.runUntil(S::connected));
  h.run(h.engine->shutdown());
  h.settle();
  EXPECT_EQ(h.backend->shutdowns, 1);
  EXPECT_TRUE(h.network->clean());
  EXPECT_FALSE(h.killSwitch->blocking());
  EXPECT_TRUE(h.view().publisher().closed());
  // The last status still reached the clients before the stream closed.
  ASSERT_FALSE(h.delivered.empty());
  // What was delivered is read here, not what was emitted, since the point is which status got
  // through before the stream closed.
  EXPECT_EQ(h.delivered.back().state, S::disconnected);
}

// A prepare that takes an hour plays a client that does not answer. The shutdown interrupts it,
// waits 10 s, logs a warning and still shuts the backend down and closes the stream.
TEST(EngineLife, AShutdownWaitsTenSecondsForAWarmUpThatDoesNotEnd) {
  EngineHarness h;
  h.backend->prepareDelay = 1h;
  h.engine->warmUp();
  h.settle();
  auto stopping = h.start(h.engine->shutdown());
  h.settle();
  EXPECT_EQ(h.backend->interrupts, 1) << "the warm-up's queued commands are dropped";
  // After 9 s the shutdown still waits; the tenth second ends it.
  h.advance(9s);
  EXPECT_FALSE(stopping->done);
  h.advance(1s);
  h.settle();
  EXPECT_TRUE(stopping->done);
  EXPECT_TRUE(h.log.has(LogLevel::warn, "the warm-up did not end within 10 s of the stop"));
  EXPECT_EQ(h.backend->shutdowns, 1);
  EXPECT_TRUE(h.view().publisher().closed());
}

// The engine must set the same address that virtualMac gives for the installation's id. Without a
// usable id the adapter is left alone and no warning is logged, while a failing client costs one
// warning and does not break the warm-up.
TEST(EngineLife, TheWarmUpSetsTheInstallationsMacOnlyWhenItHasOne) {
  const std::string id = "install-id-0123456789abcdef";
  struct Row {
    const char* what;
    std::optional<std::string> installId;
    std::function<void(EngineHarness&)> script;
    // Tells whether the call was made, not whether it worked: the row with the refusing client
    // expects both the call and a warning.
    bool macSet;
    std::vector<std::string> warns;
  };
  const std::vector<Row> rows = {
      {"derived from the id", id, {}, true, {}},
      {"no id to read", std::nullopt, {}, false, {}},
      {"an id too short: a random one would only be replaced", std::string("short"), {}, false, {}},
      {"the client refuses",
       id,
       [](EngineHarness& h) { h.backend->macError = "adapter busy"; },
       true,
       {"virtual adapter MAC not set in the warm-up: adapter busy"}},
      {"the client does not start",
       id,
       [](EngineHarness& h) { h.backend->prepareError = "vpnclient did not start"; },
       false,
       {"vpnclient warm-up failed: vpnclient did not start"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineHarness h;
    h.macInstallId = row.installId;
    // Rows without a script hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (row.script) row.script(h);
    h.engine->warmUp();
    h.settle();
    // Both preparations run in each row, so a client that does not start does not keep the
    // firewall's from running.
    EXPECT_EQ(h.backend->prepares, 1);
    EXPECT_EQ(h.killSwitch->prepares, 1);
    if (row.macSet) {
      EXPECT_EQ(h.backend->macs, std::vector<Mac>{*virtualMac(id)});
    } else {
      EXPECT_TRUE(h.backend->macs.empty());
    }
    EXPECT_EQ(h.log.texts(LogLevel::warn), row.warns);
  }
}

// The warm-up readies the client at once, then waits for recovery before it sets the MAC. 29 s is
// inside its limit of 30 s and 31 s is past it; a stop or shutdown during the wait makes it skip
// the MAC as well.
TEST(EngineLife, TheWarmUpWaitsAtMost30sForRecoveryAndStandsAsideForAStopOrShutdown) {
  const std::string id = "install-id-0123456789abcdef";
  struct Row {
    const char* what;
    std::chrono::seconds recoveredAfter;
    bool stopMeanwhile;
    bool shutdownMeanwhile;
    bool macSet;
  };
  const std::vector<Row> rows = {
      {"recovery ends in time", 29s, false, false, true},
      {"recovery ends too late", 31s, false, false, false},
      {"a stop came in meanwhile", 10s, true, false, false},
      {"the service stops meanwhile", 10s, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EngineHarness h;
    h.macInstallId = id;
    // The step is let go after 31 s at the latest, before recovery's own limit of 45 s. Otherwise
    // a timeout warning would spoil the check for an empty warning list at the end.
    h.network->hang("recoverAfterCrash");
    auto recovering = h.start(h.engine->recover());
    h.engine->warmUp();
    h.settle();
    // This is logged while recovery still hangs: getting the client ready does not wait for it,
    // setting the MAC does.
    EXPECT_TRUE(h.log.has(LogLevel::info, "vpnclient ready in 0 ms (warm-up)"));
    if (row.stopMeanwhile) h.start(lifeStop(*h.engine));
    std::shared_ptr<EngineHarness::Call> stopping;
    if (row.shutdownMeanwhile) {
      stopping = h.start(h.engine->shutdown());
      h.settle();
      // The stop signal ends the warm-up's wait at once.
      EXPECT_TRUE(stopping->done);
      EXPECT_FALSE(h.log.has(LogLevel::warn, "the warm-up did not end within 10 s of the stop"));
    }
    h.advance(row.recoveredAfter);
    h.network->release("recoverAfterCrash");
    h.settle();
    // The extra minute gives a late MAC call time to show up, so a count of zero means that none
    // is on its way.
    h.advance(1min);
    EXPECT_FALSE(h.view().lifecycle().recovering());
    EXPECT_EQ(h.backend->macs.size(), row.macSet ? 1u : 0u);
    // The text after << is evaluated only when the check fails, which means the list has an
    // element and front() is valid.
    EXPECT_TRUE(h.log.texts(LogLevel::warn).empty()) << h.log.texts(LogLevel::warn).front();
  }
}

}  // namespace
}  // namespace qb::helper

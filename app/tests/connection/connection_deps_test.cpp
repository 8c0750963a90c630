/*
 * Checks the set of dependencies a connection controller is built over: what makeConnectionDeps
 * refuses, which store each member writes to, which fields can be swapped beforehand, and what
 * disposeConnectionDeps ends. A set built over the fixture's `settings` ends up in the fixture's
 * `prefs`, so the cases look there for what was saved. Some cases build a set of their own,
 * because the fixture removes its proxy lane and swaps its link monitor for one that never looks
 * at the host. Disposal is a coroutine and takes effect only once runFor has driven it on `io`.
 */
#include "app/connection/connection_deps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>

#include "app/tests/connection/controller_harness.hpp"
#include "qb_core/settings/stored_json.hpp"

namespace qb::app::testing {
namespace {

TEST_F(ControllerHarness, TheAppsSetNeedsEveryStartUpChoiceAndKeepsEveryStoreInOnePreferences) {
  auto secrets = std::make_shared<MemorySecureStore>();
  // Each of the three calls leaves out one of settings, engine and secret store and keeps the
  // other two valid, so the throw can only come from that one.
  EXPECT_THROW(makeConnectionDeps(io.get_executor(), {nullptr, engine, false, {}}, secrets, log, {}),
               std::invalid_argument);
  EXPECT_THROW(makeConnectionDeps(io.get_executor(), {settings, nullptr, false, {}}, secrets, log, {}),
               std::invalid_argument);
  EXPECT_THROW(makeConnectionDeps(io.get_executor(), {settings, engine, false, {}}, nullptr, log, {}),
               std::invalid_argument);

  auto d = makeConnectionDeps(io.get_executor(), {settings, engine, true, {}}, secrets, log, {});
  EXPECT_TRUE(d.television);
  EXPECT_FALSE(d.hostLink);  // the scripted engine is no helper engine
  // No scrubbing function was passed (the last argument is empty), so the text is replaced by a
  // dash instead of being let through as it is.
  EXPECT_EQ(d.scrubbed("x"), "-");
  d.credentials->save(Credentials{"alice", "pw"});
  EXPECT_EQ(secrets->entries().at("username"), "alice");
  d.learning->update([](AutoLearning l) {
    l.user = "0123456789abcdef0123456789abcdef";
    l = l.withRateHint("ctx", AutoRates{1000, 500, false}, 1);
    return l;
  });
  // Read from the raw preferences and not through `learning`, which shows that the update was
  // written out under this key, with its schema number.
  const auto stored = readStoredJson(*prefs, "autoLearning");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at("schema"), 1);
  EXPECT_EQ(stored->at("user"), "0123456789abcdef0123456789abcdef");
  // A reset keeps the account and forgets the rest.
  d.learning->reset();
  EXPECT_EQ(d.learning->load().user, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(d.learning->load().incumbents.empty());
  d.ledger->save(ExperimentLedger{});
  EXPECT_TRUE(prefs->get("autoLedger"));
  DiagnosticsEntry entry;
  d.diagnostics->upsert(entry);
  EXPECT_TRUE(prefs->get("diagnostics"));
  EXPECT_EQ(d.diagnosticsStore->load().size(), 1u);
}

TEST_F(ControllerHarness, ATestReplacesOneFieldAndTheControllerUsesIt) {
  // Another history store: the controller saves there, the app's stays empty.
  auto otherPrefs = std::make_shared<MemoryPreferences>();
  // The second store has preferences of its own, so an entry can show up in one store only and the
  // two checks below can tell them apart.
  auto otherStore = std::make_shared<DiagnosticsStore>(otherPrefs);
  deps.diagnostics = std::make_shared<DiagnosticsController>(otherStore);
  // Another clock of the stores and a shorter settle time.
  deps.now = [] { return MillisTime(std::chrono::milliseconds(42)); };
  deps.timing.settle = std::chrono::milliseconds(100);
  auto& ctl = make();
  launch();
  feed(statusOf(VpnState::connected, "buc-1"));
  EXPECT_EQ(otherStore->load().size(), 1u);
  EXPECT_TRUE(deps.diagnosticsStore->load().empty());
  EXPECT_EQ(partsOf(ctl).retries.lastConnectedAt(), MillisTime(std::chrono::milliseconds(42)));
  feed(statusOf(VpnState::disconnected));
  // The engine says disconnected, so only the settle timer can end the expected state. The clock
  // moves 150 ms, past the 100 ms set above but far short of the usual five seconds, which would
  // leave it expected.
  partsOf(ctl).display.expect(VpnState::connecting);
  partsOf(ctl).display.handOver();
  partsOf(ctl).display.settle(VpnState::connecting, true);
  qb::testing::advance(io, std::chrono::milliseconds(150));
  EXPECT_FALSE(partsOf(ctl).display.expected());
}

TEST_F(ControllerHarness, TheAppsSetRunsOneProxyLaneThatDisposingEnds) {
  auto d = makeConnectionDeps(io.get_executor(), {settings, engine, false, {}},
                              std::make_shared<MemorySecureStore>(), log, {});
  // The test keeps its own reference, so the lane can still be asked after the set is disposed.
  const auto lane = d.route.proxyLane;
  ASSERT_TRUE(lane);
  EXPECT_FALSE(lane->disposed());
  qb::testing::runFor(io, disposeConnectionDeps(d), std::chrono::milliseconds(1));
  EXPECT_TRUE(lane->disposed());
  EXPECT_FALSE(demoConnectionDeps(io.get_executor()).route.proxyLane)
      << "no preferences to remember proxies in";
}

// The app's set samples the host's own link: a look at it lands in the
// ring and the log, the watch of a session runs until the set is disposed.
TEST_F(ControllerHarness, TheAppsSetHasALinkMonitorOverTheHostsLinkThatDisposingStops) {
  auto d = makeConnectionDeps(io.get_executor(), {settings, engine, false, {}},
                              std::make_shared<MemorySecureStore>(), log, {});
  const auto monitor = d.linkMonitor;
  ASSERT_TRUE(monitor);
  const auto sample = qb::testing::runFor(io, monitor->sample(LinkEvent::snapshot), std::chrono::seconds(10));
  ASSERT_TRUE(sample) << "the kernel's route table is always there to read";
  EXPECT_EQ(monitor->ring().size(), 1u);
  EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(),
                          [](const std::string& l) { return l.starts_with("link at=snapshot"); }));
  // The watch has to be running first, or the last check would hold without any disposal.
  monitor->sessionUp();
  EXPECT_TRUE(monitor->watching());
  qb::testing::runFor(io, disposeConnectionDeps(d), std::chrono::seconds(10));
  EXPECT_FALSE(monitor->watching());
}

}  // namespace
}  // namespace qb::app::testing

namespace qb::app::testing {
namespace {

TEST_F(ControllerHarness, DisposingTheSetEndsTheHostLinkAndWritesThePendingMemory) {
  // The scripted engine gives the set no host link, so one is planted for the disposal to drop.
  auto link = std::make_shared<HelperAutoHostLink>();
  deps.hostLink = link;
  deps.endpointMemory->memory().flags("wifi|?|direct").proxyRequired = true;
  deps.endpointMemory->scheduleSave();
  ASSERT_TRUE(deps.endpointMemory->savePending());
  qb::testing::runFor(io, disposeConnectionDeps(deps), std::chrono::milliseconds(1));
  EXPECT_FALSE(deps.hostLink);
  EXPECT_FALSE(deps.endpointMemory->savePending());
  EXPECT_TRUE(prefs->get("endpointStats"));
  // The install secret's slot is its own key of the credentials' secret
  // store; the app only reads it.
  EXPECT_FALSE(deps.installSecret->read());
  // The slot was just read as empty and the next read finds the secret, so a missing secret is not
  // remembered as missing.
  deps.secrets->write("autoInstallSecret", "s3cret");
  EXPECT_EQ(deps.installSecret->read(), "s3cret");
}

}  // namespace
}  // namespace qb::app::testing

// The re-decision on a new network: a plan session that the engine
// reconnected on another kind of link is ended and planned again, over a
// host link that accepts every plan and interface names the test switches.
// What holds it back, and a user's own disconnect in between.

#include "app/connection/plan_redecide.hpp"

#include <gtest/gtest.h>

#include "app/tests/connection/controller_harness.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

const AutoIntent kRedecideIntent{"epoch-9", 1};

PlanNetworkKey redecideKey(Transport names, std::optional<Transport> system = std::nullopt,
                           std::optional<bool> metered = std::nullopt) {
  return PlanNetworkKey{metered, names, system};
}

TEST(PlanNetworkMoved, OnlyKnownNamesThatDifferWithoutConfirm) {
  using T = Transport;
  struct Case {
    const char* what;
    PlanNetworkKey old;
    PlanNetworkKey now;
    bool confirm;
    bool moved;
  };
  const std::vector<Case> cases = {
      {"Wi-Fi to a cable", redecideKey(T::wifi), redecideKey(T::ethernet), false, true},
      {"a cable to cellular", redecideKey(T::ethernet), redecideKey(T::cellular), false, true},
      {"the same kind", redecideKey(T::wifi), redecideKey(T::wifi), false, false},
      {"from unknown names", redecideKey(T::unknown), redecideKey(T::ethernet), false, false},
      {"to unknown names", redecideKey(T::wifi), redecideKey(T::unknown), false, false},
      // Linux never knows the system's view: a confirmed check never moves.
      {"confirmed, names only", redecideKey(T::wifi), redecideKey(T::ethernet), true, false},
      {"confirmed, the system's transport", redecideKey(T::wifi, T::wifi), redecideKey(T::wifi, T::cellular),
       true, true},
      {"the system's transport unknown", redecideKey(T::wifi, T::unknown), redecideKey(T::wifi, T::cellular),
       true, false},
      {"the system's metered flag", redecideKey(T::wifi, T::wifi, false), redecideKey(T::wifi, T::wifi, true),
       true, true},
      {"one metered flag missing", redecideKey(T::wifi, T::wifi), redecideKey(T::wifi, T::wifi, true), true,
       false},
      {"unconfirmed, same names, the system's transport", redecideKey(T::wifi, T::wifi),
       redecideKey(T::wifi, T::ethernet), false, true},
  };
  for (const Case& k : cases) EXPECT_EQ(planNetworkMoved(k.old, k.now, k.confirm), k.moved) << k.what;
}

TEST(PlanNetworkLabel, NamesSystemAndMetered) {
  EXPECT_EQ(planNetworkLabel(redecideKey(Transport::wifi)), "wifi/-/-");
  EXPECT_EQ(planNetworkLabel(redecideKey(Transport::ethernet, Transport::cellular, true)),
            "ethernet/cellular/metered");
  EXPECT_EQ(planNetworkLabel(redecideKey(Transport::unknown, Transport::wifi, false)),
            "unknown/wifi/unmetered");
}

// Hosts plans and accepts every plan at once, as the helper's plan host
// does: every connect takes the plan path.
class RedecideLinkStandIn : public AutoHostLink {
 public:
  boost::asio::awaitable<void> dispose() override { co_return; }
  boost::asio::awaitable<std::optional<boost::json::value>> capabilitiesAnswer() override {
    boost::json::object entry = helper::helperAutoCaps(20, true, true).toCapabilityEntry();
    entry["autoCapsV1"].as_object()["planExecutor"] = "host";
    co_return boost::json::array{"autoPlanV1", std::move(entry)};
  }
  boost::asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor>,
                                                                 std::int64_t) override {
    co_return AutoJournalPage{};
  }
  boost::asio::awaitable<std::optional<std::string>> accountScope(std::string) override {
    co_return std::string("0123456789abcdef0123456789abcdef");
  }
  boost::asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request) override {
    requests.push_back(request);
    const std::string planId = request.autoPlan.value().planId;
    co_return AutoConnectReply::parse(AutoAccepted{planId, kRedecideIntent}.toMap(), planId);
  }
  std::vector<ConnectRequest> requests;
};

// An engine whose disconnect can take its time, so that the user acts
// while it runs.
class RedecideEngine : public ScriptedEngine {
 public:
  using ScriptedEngine::ScriptedEngine;
  boost::asio::awaitable<void> disconnect() override {
    ++disconnects;
    co_await rt::sleepFor(disconnectTakes);
  }
  rt::LoopClock::duration disconnectTakes{0};
};

class PlanRedecideTest : public ControllerHarness {
 protected:
  PlanRedecideTest() {
    // The statuses come through the engine whose disconnect takes its time.
    fresh(slow);
    deps.notes.trafficWarmup = std::chrono::milliseconds(0);
    deps.hostLink = link;
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
    deps.fingerprints = fingerprintProvidersOver(
        [names = names, fail = namesFail]() -> boost::asio::awaitable<std::vector<std::string>> {
          if (*fail) throw std::runtime_error("no interface listing");
          co_return *names;
        },
        [](std::optional<ProxyConfig>) -> boost::asio::awaitable<std::optional<std::string>> {
          co_return std::string("203.0.113.7");
        });
  }

  ConnectionController& ctl() { return *controller; }

  // A plan connected over Wi-Fi: its session keeps the Wi-Fi key.
  std::shared_ptr<Session> connectedOverWifi() {
    *names = {"wlp2s0"};
    auto& c = make();
    rt::spawn(io, c.connect(ConnectOrigin::manual));
    qb::testing::driveUntil(
        io, [&] { return !link->requests.empty() && !c.state().busy; }, 1min);
    EXPECT_EQ(link->requests.size(), 1u);
    auto session = view().session();
    EXPECT_TRUE(session && session->planId);
    if (!session) return nullptr;
    // The send keeps the network the plan was built for.
    EXPECT_EQ(session->networkKey, redecideKey(Transport::wifi));
    // No after-connect work: a test it ran would hold the re-decision.
    session->measure = false;
    session->measureMtu = false;
    feed(statusOf(VpnState::connected, link->requests.back().primary.id));
    return session;
  }
  std::string planId() const { return link->requests.front().autoPlan->planId; }

  std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<bool> namesFail = std::make_shared<bool>(false);
  std::shared_ptr<RedecideLinkStandIn> link = std::make_shared<RedecideLinkStandIn>();
  std::shared_ptr<RedecideEngine> slow = std::make_shared<RedecideEngine>(io.get_executor());
};

TEST_F(PlanRedecideTest, WifiToACableAfterAnEngineReconnectSendsANewPlan) {
  auto session = connectedOverWifi();
  ASSERT_TRUE(session);
  auto& c = ctl();
  const std::string server = link->requests.back().primary.id;
  // The session measures its MTU again after a reconnect, unless a new plan
  // replaced it.
  session->measureMtu = true;
  feed(statusOf(VpnState::reconnecting, server));
  *names = {"enp3s0"};
  feed(statusOf(VpnState::connected, server));
  qb::testing::driveUntil(
      io, [&] { return link->requests.size() == 2 && !c.state().busy; }, 1min);

  ASSERT_EQ(link->requests.size(), 2u);
  EXPECT_TRUE(
      logged("auto plan " + planId() +
             ": the network changed during the session (wifi/-/- -> ethernet/-/-); a new plan for the "
             "new network"));
  EXPECT_EQ(slow->disconnects, 1);
  EXPECT_NE(link->requests.back().autoPlan->planId, planId());
  EXPECT_TRUE(partsOf(c).redecision.redecidedAt());
  EXPECT_EQ(session->networkKey, redecideKey(Transport::ethernet));
  // The re-decision acted once: no MTU work of the old session follows.
  EXPECT_EQ(countLines("auto plan " + planId() + ": the network changed during the session"), 1u);
  EXPECT_EQ(countLines("mtu: measuring again after the engine reconnected"), 0u);
  EXPECT_FALSE(c.state().testing);
  // The same reconnect on a cable a second time within 600 s is held.
  EXPECT_TRUE(partsOf(c).redecision.held());
}

// What holds the re-decision back, each answered false with nothing sent.
TEST_F(PlanRedecideTest, UnknownNamesATestOrTheCooldownHoldIt) {
  struct Case {
    const char* what;
    std::vector<std::string> now;
    std::function<void(ConnectionController&, Session&)> arrange;
    bool acts;
  };
  const auto none = [](ConnectionController&, Session&) {};
  const std::vector<Case> cases = {
      {"a cable", {"enp3s0"}, none, true},
      {"unknown names", {"tun0"}, none, false},
      {"no names", {}, none, false},
      {"the same kind", {"wlp3s0"}, none, false},
      {"a test running",
       {"enp3s0"},
       [](ConnectionController& c, Session&) { ControllerTestView(c).publish({.testing = true}); },
       false},
      {"599 s after the last",
       {"enp3s0"},
       [](ConnectionController& c, Session&) {
         partsOf(c).redecision.adoptRedecidedAt(c.deps().now() - 599s);
       },
       false},
      {"600 s after the last",
       {"enp3s0"},
       [](ConnectionController& c, Session&) {
         partsOf(c).redecision.adoptRedecidedAt(c.deps().now() - 600s);
       },
       true},
      {"no network key", {"enp3s0"}, [](ConnectionController&, Session& s) { s.networkKey.reset(); }, false},
      {"no plan id", {"enp3s0"}, [](ConnectionController&, Session& s) { s.planId.reset(); }, false},
      {"a remote disconnect",
       {"enp3s0"},
       [](ConnectionController& c, Session&) { ControllerTestView(c).remoteDisconnected() = true; },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    link->requests.clear();
    slow->disconnects = 0;
    auto session = connectedOverWifi();
    ASSERT_TRUE(session);
    auto& c = ctl();
    k.arrange(c, *session);
    *names = k.now;
    const bool acted = qb::testing::runFor(io, partsOf(c).redecision.safeRedecide(session, false), 1min);
    qb::testing::driveUntil(
        io, [&] { return !c.state().busy; }, 1min);
    EXPECT_EQ(acted, k.acts);
    EXPECT_EQ(link->requests.size(), k.acts ? 2u : 1u);
    EXPECT_EQ(slow->disconnects, k.acts ? 1 : 0);
  }
}

// On Linux the confirmed check (only a mobile link's checkpoint asks it)
// never finds a move, and an unreadable set of names is no move either.
TEST_F(PlanRedecideTest, AConfirmedCheckOrAnUnreadableKeyNeverMoves) {
  auto session = connectedOverWifi();
  ASSERT_TRUE(session);
  auto& c = ctl();
  *names = {"enp3s0"};
  EXPECT_FALSE(qb::testing::runFor(io, partsOf(c).redecision.safeRedecide(session, true), 1min));
  *namesFail = true;
  EXPECT_FALSE(qb::testing::runFor(io, partsOf(c).redecision.safeRedecide(session, false), 1min));
  EXPECT_EQ(session->networkKey, redecideKey(Transport::wifi));
  EXPECT_FALSE(partsOf(c).redecision.redecidedAt());
  EXPECT_EQ(link->requests.size(), 1u);
  EXPECT_EQ(slow->disconnects, 0);
}

// A user's disconnect while the re-decision waits for its own moves the
// generation on by more than one: no new connect, and still true.
TEST_F(PlanRedecideTest, AUserDisconnectDuringItsOwnDisconnectWins) {
  auto session = connectedOverWifi();
  ASSERT_TRUE(session);
  auto& c = ctl();
  *names = {"enp3s0"};
  slow->disconnectTakes = 2s;
  auto result = std::make_shared<std::optional<bool>>();
  rt::spawn(io,
            [](ConnectionController& c, std::shared_ptr<Session> s,
               std::shared_ptr<std::optional<bool>> out) -> boost::asio::awaitable<void> {
              *out = co_await partsOf(c).redecision.safeRedecide(std::move(s), false);
            }(c, session, result));
  qb::testing::driveUntil(
      io, [&] { return slow->disconnects == 1; }, 1min);
  ASSERT_FALSE(result->has_value());
  rt::spawn(io, c.disconnect());
  qb::testing::driveUntil(
      io, [&] { return result->has_value(); }, 1min);
  qb::testing::settle(io);
  EXPECT_EQ(*result, true);
  EXPECT_EQ(link->requests.size(), 1u);
  EXPECT_FALSE(c.state().busy);
}

}  // namespace
}  // namespace qb::app::testing

// The plan gate in its order (the setting, the plan switch, the host link,
// then the helper's answer), on the connect road and over the helper's own
// link on a real socket; the plan's network key, the day's budget in the
// view state and the first server a plan would dial.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "app/tests/connection/builtin_directory.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "app/tests/connection/helper_stand_in.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::app::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The capabilities answer of a helper that hosts plans, with `flags` before
// its caps entry (whose executor is `executor`).
bj::value gateAnswer(std::vector<std::string> flags, std::string_view executor = "host") {
  bj::array answer;
  for (const auto& f : flags) answer.emplace_back(bj::string_view(f));
  bj::object entry = helper::helperAutoCaps(20, true, true).toCapabilityEntry();
  entry["autoCapsV1"].as_object()["planExecutor"] = executor;
  answer.emplace_back(std::move(entry));
  return answer;
}

// A host link of another kind than the helper's: it answers the
// capabilities as the test says and counts the asks.
class GateLinkStandIn : public AutoHostLink {
 public:
  boost::asio::awaitable<void> dispose() override { co_return; }
  boost::asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor>,
                                                                 std::int64_t) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<bj::value>> capabilitiesAnswer() override {
    ++asks;
    if (fails) throw std::runtime_error("link gone");
    co_return answer;
  }
  // Every plan is accepted at once, as the helper's plan host does.
  boost::asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request) override {
    requests.push_back(request);
    const std::string planId = request.autoPlan.value().planId;
    co_return AutoConnectReply::parse(AutoAccepted{planId, AutoIntent{"epoch-1", 1}}.toMap(), planId);
  }
  std::optional<bj::value> answer;
  bool fails = false;
  int asks = 0;
  std::vector<ConnectRequest> requests;
};

class PlanGateTest : public ControllerHarness {
 protected:
  PlanGateTest() { prepare(); }

  // A case of a table: every fake anew, the credentials stored.
  void reset() {
    fresh();
    prepare();
  }
  ConnectionController& gate() { return make(); }
  void saveSettings(const AppSettings::Changes& changes) {
    settings->save(settings->load().copyWith(changes));
  }
  // Runs a connect to its end, then what it left running for up to `after`.
  void connect(std::chrono::seconds after = 30s) {
    qb::testing::runFor(io, controller->connect(), 2min);
    qb::testing::advance(io, after);
  }

  std::shared_ptr<GateLinkStandIn> link = std::make_shared<GateLinkStandIn>();

 private:
  void prepare() { deps.credentials->save(Credentials{"alice", "s3cret-pw"}); }
};

// Each step of the gate, in its order, on the whole connect road: a step
// that closes the gate asks the link nothing and the road walks itself.
TEST_F(PlanGateTest, TheGateOpensOnlyPastEveryStepAndOtherwiseTheRoadWalksItself) {
  struct Case {
    const char* what;
    bool autoTuning;
    bool planSwitch;
    bool hasLink;
    std::optional<bj::value> answer;
    bool fails;
    int asks;
    bool plan;
  };
  const bj::value hosts = gateAnswer({"autoPlanV1"});
  const std::vector<Case> cases = {
      {"Automatic tuning off", false, true, true, hosts, false, 0, false},
      {"the plan switch off", true, false, true, hosts, false, 0, false},
      {"no host link", true, true, false, hosts, false, 0, false},
      // Not the helper's link: no server-name demand.
      {"a host that runs plans", true, true, true, hosts, false, 1, true},
      {"no answer", true, true, true, std::nullopt, false, 1, false},
      {"a failing link", true, true, true, hosts, true, 1, false},
      {"the app would walk the plan", true, true, true, gateAnswer({"autoPlanV1"}, "frontend"), false, 1,
       false},
      {"caps without autoPlanV1", true, true, true, gateAnswer({}), false, 1, false},
      {"a map", true, true, true, bj::parse(R"({"autoPlanV1":true})"), false, 1, false},
      {"a null", true, true, true, bj::value(nullptr), false, 1, false},
      {"a 1 MiB text", true, true, true, bj::value(std::string(1 << 20, 'a')), false, 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    reset();
    link = std::make_shared<GateLinkStandIn>();
    link->answer = k.answer;
    link->fails = k.fails;
    if (k.hasLink) deps.hostLink = link;
    deps.autoPlanSwitch = k.planSwitch;
    saveSettings({.autoTuning = k.autoTuning});
    auto& c = gate();
    connect();
    EXPECT_EQ(link->asks, k.asks);
    // The plan path took the connect: one plan handed to the host.
    const bool planned = link->requests.size() == 1;
    EXPECT_EQ(planned, k.plan);
    // No fallback to the road's own walk once the plan path was taken.
    EXPECT_EQ(engine->connects, k.plan ? 0 : 1);
    if (k.plan) {
      ASSERT_TRUE(partsOf(c).planPath.run());
      ASSERT_TRUE(partsOf(c).planPath.run()->caps);
      EXPECT_EQ(partsOf(c).planPath.run()->caps->planExecutor, PlanExecutor::host);
    }
  }
}

// The caps the gate's wait ends with, nothing kept of them.
boost::asio::awaitable<std::optional<AutoCapsV1>> closedAfter(
    rt::SharedTask<std::optional<AutoCapsV1>> caps) {
  (void)co_await caps.wait();
  co_return std::nullopt;
}

// The gate's wait goes through the deps' seam when one is set: the connect
// waits on the task it answers (here one that closes the gate after the
// host answered), and a closed gate hands it nothing.
TEST_F(PlanGateTest, TheGatesWaitGoesThroughTheSeamWhenOneIsSet) {
  for (const bool autoTuning : {true, false}) {
    SCOPED_TRACE(autoTuning);
    reset();
    link = std::make_shared<GateLinkStandIn>();
    link->answer = gateAnswer({"autoPlanV1"});
    deps.hostLink = link;
    int waits = 0;
    const auto ex = deps.executor;
    deps.planGateWait = [&waits, ex](rt::SharedTask<std::optional<AutoCapsV1>> caps) {
      ++waits;
      return rt::SharedTask<std::optional<AutoCapsV1>>::start(ex, closedAfter(std::move(caps)));
    };
    saveSettings({.autoTuning = autoTuning});
    gate();
    connect();
    EXPECT_EQ(waits, autoTuning ? 1 : 0);
    EXPECT_EQ(link->asks, autoTuning ? 1 : 0);
    // The seam's answer closed the gate: no plan, the road walked itself.
    EXPECT_TRUE(link->requests.empty());
    EXPECT_EQ(engine->connects, 1);
  }
}

// A connect cancelled while the helper is asked never takes the plan path.
TEST_F(PlanGateTest, ADisconnectWhileTheGateWaitsEndsTheConnectWithoutAPlan) {
  class SlowLink : public GateLinkStandIn {
   public:
    boost::asio::awaitable<std::optional<bj::value>> capabilitiesAnswer() override {
      ++asks;
      co_await rt::sleepFor(2s);
      co_return gateAnswer({"autoPlanV1"});
    }
  };
  auto slow = std::make_shared<SlowLink>();
  deps.hostLink = slow;
  auto& c = gate();
  auto road = c.connect();
  rt::spawn(io, std::move(road));
  qb::testing::advance(io, 1s);
  EXPECT_EQ(slow->asks, 1);
  qb::testing::runFor(io, c.disconnect(), 10s);
  qb::testing::advance(io, 5s);
  EXPECT_TRUE(slow->requests.empty());
  EXPECT_FALSE(partsOf(c).planPath.run());
  EXPECT_EQ(engine->connects, 0);
  EXPECT_FALSE(c.state().busy);
}

// The helper's own link over a socket: it must also verify server names.
TEST_F(PlanGateTest, TheHelpersLinkMustVerifyServerNames) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string executor;
    bool caps;
  };
  const std::vector<Case> cases = {
      {"plans and server names", {"autoPlanV1", "serverNameVerify"}, "host", true},
      {"plans without server names", {"autoPlanV1"}, "host", false},
      {"a frontend executor", {"autoPlanV1", "serverNameVerify"}, "frontend", false},
  };
  qb::testing::TempDir dir{"qb-plan-gate"};
  const qb::testing::RunOptions real{.realIdleGrace = 20ms};
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string path = dir.path() + "/g" + std::to_string(round++) + ".sock";
    HelperStandIn standIn(io, path, [&k](const helper::IpcRequest& r) {
      return std::optional<helper::IpcResponse>(HelperStandIn::result(r, gateAnswer(k.flags, k.executor)));
    });
    deps.hostLink = std::make_shared<HelperAutoHostLink>(
        [path](std::optional<std::string>) { return helper::HelperClient::connect(path, ::geteuid()); });
    auto& c = gate();
    auto pending = partsOf(c).planGating.gate(settings->load());
    ASSERT_TRUE(pending);
    const std::optional<AutoCapsV1> caps = qb::testing::runFor(io, pending->wait(), 10s, real);
    EXPECT_EQ(caps.has_value(), k.caps);
    EXPECT_EQ(standIn.counts().methods, std::vector<std::string>{"capabilities"});
    qb::testing::runFor(io, deps.hostLink->dispose(), 5s, real);
    controller.reset();
  }
}

}  // namespace
}  // namespace qb::app::testing

// The Automatic plan path on a host link that answers as the helper's plan
// host does, over the manual clock: what the app records before the send,
// what each kind of reply leaves behind, the proxy rules, the CDN lane and
// the learning written after acceptance. Every request the link receives is
// read by the helper's own connect codec as well.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/tests/connection/builtin_directory.hpp"
#include "app/tests/connection/controller_harness.hpp"
#include "helper/engine/policy/helper_capabilities.hpp"
#include "helper/ipc/server/connect_codec.hpp"
#include "qb_core/config/build_settings.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::app::testing {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr char kPlanScope[] = "0123456789abcdef0123456789abcdef";
constexpr char kPlanOtherScope[] = "fedcba9876543210fedcba9876543210";
const AutoIntent kPlanIntent{"epoch-1", 7};

// A host link that answers like the helper: the reply map its IPC methods
// write (an acceptance with a new intent, or a rejection with the plan
// host's reason), read back as the helper's link reads it.
class PlanLinkStandIn : public AutoHostLink {
 public:
  using Answer = std::function<bj::value(const std::string& planId)>;

  boost::asio::awaitable<void> dispose() override { co_return; }
  boost::asio::awaitable<std::optional<AutoJournalPage>> journal(std::optional<AutoJournalCursor>,
                                                                 std::int64_t) override {
    ++journalReads;
    co_return AutoJournalPage{};
  }
  boost::asio::awaitable<std::optional<std::string>> accountScope(std::string user) override {
    users.push_back(user);
    co_return scope;
  }
  boost::asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request) override {
    requests.push_back(request);
    const std::string planId = request.autoPlan.value().planId;
    if (whileSent) whileSent();
    co_await rt::sleepFor(replyAfter);
    if (failWith) throw std::runtime_error(*failWith);
    co_return AutoConnectReply::parse(answer(planId), planId);
  }

  static bj::value accepted(const std::string& planId) { return AutoAccepted{planId, kPlanIntent}.toMap(); }

  std::optional<std::string> scope = std::string(kPlanScope);
  Answer answer = accepted;
  rt::LoopClock::duration replyAfter = 0s;
  std::optional<std::string> failWith;
  std::function<void()> whileSent;
  std::vector<std::string> users;
  std::vector<ConnectRequest> requests;
  int journalReads = 0;
};

constexpr char kPlanRoute[] = "22222222222222222222222222222222";

// The keyed digests the helper would give, for every network and route; the
// server's address gives `ipRoute` (by default the same digest as its name).
class DigestsStandIn : public EvidenceDigests {
 public:
  boost::asio::awaitable<std::optional<EvidenceDigestPair>> digests(NetworkFingerprint, std::string,
                                                                    std::string route, std::string) override {
    co_return EvidenceDigestPair{"11111111111111111111111111111111",
                                 route == "directIp" ? ipRoute : kPlanRoute};
  }
  std::string ipRoute = kPlanRoute;
};

// The two built-in servers, each with one CDN endpoint.
ServerDirectory planCdnDirectory() {
  std::vector<DirectoryServer> servers;
  for (const char* id : {"buc-1", "buc-2"}) {
    servers.push_back(builtinDirectoryServer(id, {443, 80}, true));
  }
  return ServerDirectory::of("rev-cdn", {}, std::move(servers));
}

class PlanPathTest : public ControllerHarness {
 protected:
  PlanPathTest() {
    deps.notes.trafficWarmup = std::chrono::milliseconds(0);
    deps.hostLink = link;
    // The proxy lane answers what the case says, and counts its runs.
    lane.use(deps);
    deps.credentials->save(Credentials{"alice", "s3cret-pw"});
    // A network with a public address, so a learning context exists.
    deps.fingerprints = fingerprintProvidersOver(
        []() -> boost::asio::awaitable<std::vector<std::string>> {
          co_return std::vector<std::string>{"eth0"};
        },
        [](std::optional<ProxyConfig>) -> boost::asio::awaitable<std::optional<std::string>> {
          co_return std::string("203.0.113.7");
        });
    deps.tuning.evidenceDigests = digests;
  }

  ~PlanPathTest() override {
    // The helper's own reader takes every request the app sent.
    for (const ConnectRequest& request : link->requests) {
      try {
        const ConnectRequest read = helper::parseConnectRequest(request.toMap(), HostPolicy{});
        EXPECT_EQ(read.autoPlan, request.autoPlan);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the helper refused a plan request: " << e.what();
      }
    }
  }

  ConnectionController& plan() { return make(); }
  ConnectionController& ctl() { return *controller; }

  // A dropped session's end stops its statistics and nothing more: past the
  // journal's reread, no journal was read since the plan was sent and no band
  // of its server was recorded for its network.
  ::testing::AssertionResult onlyStatsEnded(const Session& dropped, int readsWhenSent) {
    qb::testing::advance(io, 3s);
    if (link->journalReads != readsWhenSent)
      return ::testing::AssertionFailure() << link->journalReads - readsWhenSent << " journal reads";
    const double bands = view()
                             .endpointMemory()
                             .memory()
                             .bandTotals(dropped.entry.fingerprint.id(), dropped.entry.serverId.value_or(""))
                             .total();
    if (bands != 0) return ::testing::AssertionFailure() << bands << " bands recorded";
    return ::testing::AssertionSuccess();
  }

  // What stood when the plan went out: the session planted for it and the
  // journal reads made so far (set by the link as it receives the request).
  struct AtSend {
    std::shared_ptr<Session> planted;
    int journalReads = -1;
  };
  std::shared_ptr<AtSend> captureAtSend() {
    auto at = std::make_shared<AtSend>();
    link->whileSent = [this, at] {
      at->planted = view().session();
      at->journalReads = link->journalReads;
    };
    return at;
  }

  void saveSettings(const AppSettings::Changes& changes) {
    settings->save(settings->load().copyWith(changes));
  }

  // Starts a plan connect of a new attempt; the loop runs it.
  std::shared_ptr<std::optional<bool>> start() {
    auto& c = ctl();
    const ControllerTestView view(c);
    view.attempt() =
        std::make_shared<ConnectAttempt>(ConnectAttempt{ConnectOrigin::manual, view.generation()});
    auto result = std::make_shared<std::optional<bool>>();
    rt::spawn(io,
              [](ConnectionController& c, AttemptRef attempt, AutoCapsV1 caps,
                 std::shared_ptr<std::optional<bool>> out) -> boost::asio::awaitable<void> {
                *out = co_await partsOf(c).planPath.connectPlan(c.deps().settings->load(), caps, attempt,
                                                                attempt->generation);
              }(c, view.attempt(), caps, result));
    return result;
  }
  // A plan connect to its end.
  std::optional<bool> connectPlan(rt::LoopClock::duration within = 1min) {
    auto result = start();
    qb::testing::driveUntil(
        io, [&] { return result->has_value(); }, within);
    return *result;
  }
  // Runs the loop until the link holds the request.
  void untilSent() {
    qb::testing::driveUntil(
        io, [&] { return !link->requests.empty(); }, 1min);
  }
  const ConnectRequest& sent() const { return link->requests.back(); }
  bool loggedPrefix(std::string_view prefix) const {
    return std::any_of(log->lines.begin(), log->lines.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  std::string planLine(std::string_view rest) const {
    return "auto plan " + sent().autoPlan->planId + ": " + std::string(rest);
  }

  // The context of an accepted plan, to file a learning under.
  EvidenceContext acceptedContext() {
    EXPECT_EQ(connectPlan(), true);
    return partsOf(ctl()).planPath.run()->context.value();
  }
  void storeLearning(std::string key, AutoIncumbentState state) {
    AutoLearning learning = AutoLearning::forAccount(AutoLearning{}, kPlanScope);
    deps.learning->save(learning.withIncumbent(std::move(key), std::move(state)));
  }
  const AutoStageV1& tcpStage() const {
    for (const auto& stage : sent().autoPlan->stages)
      if (stage.lane == AutoLane::tcpPrimary) return stage;
    throw std::logic_error("no TCP stage");
  }
  std::size_t logged(std::string_view line) const {
    return static_cast<std::size_t>(std::count(log->lines.begin(), log->lines.end(), line));
  }

  AutoCapsV1 caps = helper::helperAutoCaps(20, true, true);
  std::shared_ptr<DigestsStandIn> digests = std::make_shared<DigestsStandIn>();
  std::shared_ptr<PlanLinkStandIn> link = std::make_shared<PlanLinkStandIn>();
  ScriptedPlanLane lane;
};

TEST_F(PlanPathTest, AnAcceptedPlanKeepsItsRunWithTheIntentAndTheContext) {
  link->replyAfter = 29s;
  auto& c = plan();
  auto result = start();
  untilSent();
  // Recorded before the reply: the session, the run, the hand-over.
  ASSERT_EQ(link->requests.size(), 1u);
  ASSERT_TRUE(partsOf(c).planPath.run());
  ASSERT_TRUE(ControllerTestView(c).session());
  EXPECT_EQ(ControllerTestView(c).session()->planId, sent().autoPlan->planId);
  EXPECT_EQ(c.state().selectedServerId, sent().primary.id);
  EXPECT_TRUE(partsOf(c).display.handedOver());
  EXPECT_FALSE(partsOf(c).planPath.run()->intent);
  qb::testing::driveUntil(
      io, [&] { return result->has_value(); }, 1min);

  EXPECT_EQ(*result, true);
  ASSERT_TRUE(partsOf(c).planPath.run());
  EXPECT_EQ(partsOf(c).planPath.run()->intent, kPlanIntent);
  // The session id the run's learning notes are filed under.
  EXPECT_EQ(partsOf(c).planPath.run()->intentSessionId, evidenceSessionId(kPlanIntent));
  ASSERT_TRUE(partsOf(c).planPath.run()->context);
  EXPECT_EQ(partsOf(c).planPath.run()->context->accountScope, kPlanScope);
  EXPECT_EQ(*partsOf(c).planPath.run()->id, sent().autoPlan->planId);
  EXPECT_TRUE(logged(planLine("accepted as AutoIntent(epoch-1:7)")));
  EXPECT_FALSE(c.state().error);
  // The plan's context is kept in this account's learning.
  const AutoLearning stored = deps.learning->load();
  EXPECT_EQ(stored.user, kPlanScope);
  EXPECT_TRUE(stored.planContexts.find(sent().autoPlan->planId) != nullptr);
  // The plan id is a version-4 UUID.
  const std::string& id = sent().autoPlan->planId;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id, *partsOf(c).planPath.run()->id);
  EXPECT_EQ(sent().username, "alice");
}

TEST_F(PlanPathTest, RepliesThatAreNotAnAcceptanceEndWithoutARun) {
  struct Case {
    const char* what;
    PlanLinkStandIn::Answer answer;
    ConnectError error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"engine too old",
       [](const std::string&) -> bj::value { return AutoRejected{"engine_too_old"}.toMap(); },
       ConnectError::engineIncompatible, "rejected (engine_too_old)"},
      {"stale plan", [](const std::string&) -> bj::value { return AutoRejected{"plan_stale"}.toMap(); },
       ConnectError::engine, "rejected (plan_stale)"},
      {"bad plan", [](const std::string&) -> bj::value { return AutoRejected{"bad_plan"}.toMap(); },
       ConnectError::engine, "rejected (bad_plan)"},
      {"no reason", [](const std::string&) -> bj::value { return bj::parse(R"({"rejected":{}})"); },
       ConnectError::engine, "rejected (unspecified)"},
      {"another plan's id",
       [](const std::string&) -> bj::value {
         return AutoAccepted{"00000000-0000-4000-8000-000000000000", kPlanIntent}.toMap();
       },
       ConnectError::engineIncompatible, "engine_incompatible (the reply did not echo the plan)"},
      {"not a map", [](const std::string&) -> bj::value { return bj::value(nullptr); },
       ConnectError::engineIncompatible, "engine_incompatible (the reply did not echo the plan)"},
  };
  for (const auto& k : cases) {
    link->answer = k.answer;
    auto& c = plan();
    const auto atSend = captureAtSend();
    const std::size_t history = deps.diagnostics->state().size();
    EXPECT_EQ(connectPlan(), false) << k.what;
    EXPECT_FALSE(partsOf(c).planPath.run()) << k.what;
    EXPECT_FALSE(ControllerTestView(c).session()) << k.what;
    EXPECT_EQ(c.state().error, k.error) << k.what;
    EXPECT_TRUE(logged(planLine(k.line))) << k.what;
    // The session the helper never ran leaves no history entry.
    ASSERT_TRUE(atSend->planted) << k.what;
    EXPECT_TRUE(atSend->planted->statsEnded) << k.what;
    EXPECT_EQ(deps.diagnostics->state().size(), history) << k.what;
    EXPECT_TRUE(onlyStatsEnded(*atSend->planted, atSend->journalReads)) << k.what;
    EXPECT_FALSE(deps.learning->load().planContexts.find(sent().autoPlan->planId)) << k.what;
  }
  link->whileSent = nullptr;
}

TEST_F(PlanPathTest, ALinkThatNeverAnswersIsFailedAtThirtySeconds) {
  link->replyAfter = 1h;
  auto& c = plan();
  const auto atSend = captureAtSend();
  const std::size_t history = deps.diagnostics->state().size();
  auto result = start();
  untilSent();
  qb::testing::advance(io, 29s);
  EXPECT_FALSE(result->has_value());
  qb::testing::advance(io, 1s);
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, false);
  EXPECT_FALSE(partsOf(c).planPath.run());
  EXPECT_FALSE(ControllerTestView(c).session());
  EXPECT_EQ(c.state().error, ConnectError::engine);
  EXPECT_TRUE(logged(planLine("connect failed (qb::rt::TimeoutError)")));
  // The session the helper never ran leaves no history entry.
  ASSERT_TRUE(atSend->planted);
  EXPECT_TRUE(atSend->planted->statsEnded);
  EXPECT_EQ(deps.diagnostics->state().size(), history);
  EXPECT_TRUE(onlyStatsEnded(*atSend->planted, atSend->journalReads));
  EXPECT_EQ(engine->disconnects, 0);
}

TEST_F(PlanPathTest, ALinkFailureShowsTheEngineError) {
  link->failWith = "closed by helper";
  auto& c = plan();
  EXPECT_EQ(connectPlan(), false);
  EXPECT_EQ(c.state().error, ConnectError::engine);
  EXPECT_TRUE(logged(planLine("connect failed (std::runtime_error)")));
  EXPECT_FALSE(ControllerTestView(c).session());
}

TEST_F(PlanPathTest, ADisconnectWhileThePlanIsSentStopsTheAcceptedPlan) {
  link->replyAfter = 5s;
  auto& c = plan();
  auto result = start();
  untilSent();
  ASSERT_TRUE(partsOf(c).planPath.run());
  auto running = partsOf(c).planPath.run().shared();
  qb::testing::runFor(io, c.disconnect(), 10s);
  EXPECT_TRUE(running->stopped);
  const int before = engine->disconnects;
  qb::testing::driveUntil(
      io, [&] { return result->has_value(); }, 1min);
  qb::testing::settle(io);

  EXPECT_EQ(*result, false);
  EXPECT_TRUE(logged(planLine("stopped while it was sent, stopping it")));
  EXPECT_EQ(engine->disconnects, before + 1);
  EXPECT_FALSE(partsOf(c).planPath.run());
  EXPECT_FALSE(loggedPrefix(planLine("accepted")));
}

TEST_F(PlanPathTest, AFailingManualProxyEitherStopsOrGoesDirect) {
  struct Case {
    bool fallbackDirect;
    std::optional<bool> result;
    std::size_t sent;
  };
  for (const Case k : {Case{false, false, 0}, Case{true, true, 1}}) {
    link->requests.clear();
    saveSettings(
        {.proxyHostPort = std::string("proxy.example:3128"), .proxyFallbackDirect = k.fallbackDirect});
    deps.proxyChecker = [](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> {
      co_return ProxyCheck::unreachable;
    };
    auto& c = plan();
    EXPECT_EQ(connectPlan(), k.result) << k.fallbackDirect;
    EXPECT_EQ(link->requests.size(), k.sent) << k.fallbackDirect;
    EXPECT_EQ(c.state().proxyCheck, ProxyCheck::unreachable) << k.fallbackDirect;
    if (k.fallbackDirect) {
      EXPECT_TRUE(c.state().proxyBypassed);
      EXPECT_FALSE(sent().proxy);
      EXPECT_FALSE(c.state().error);
    } else {
      EXPECT_EQ(c.state().error, ConnectError::proxyFailed);
    }
  }
}

TEST_F(PlanPathTest, ANetworkThatNeedsAProxySendsThroughTheFoundOneWithoutDirectFallback) {
  saveSettings({.proxyFallbackDirect = true});
  auto& c = plan();
  const NetworkFingerprint fp =
      qb::testing::runFor(io, partsOf(c).fingerprintCache.fingerprint(std::nullopt).wait(), 10s);
  ControllerTestView(c).endpointMemory().memory().flags(fp.id()).proxyRequired = true;
  ProxyLaneResult found;
  found.config = ProxyConfig::parse("10.0.0.8:8080", "", std::nullopt);
  found.source = "gnome";
  found.race = RaceResult{};
  found.race->winner = Candidate{builtinEndpoints().front(), 443, 0};
  lane.finds = found;

  EXPECT_EQ(connectPlan(), true);
  EXPECT_EQ(lane.runs, 1);
  ASSERT_TRUE(sent().proxy);
  EXPECT_EQ(sent().proxy->host(), "10.0.0.8");
  ASSERT_TRUE(partsOf(c).planPath.run());
  EXPECT_TRUE(partsOf(c).planPath.run()->viaProxy);
  EXPECT_TRUE(partsOf(c).planPath.run()->laneBTried);
  EXPECT_FALSE(partsOf(c).planPath.run()->directAllowed);
  EXPECT_EQ(ControllerTestView(c).session()->entry.proxySource, "gnome");
  EXPECT_TRUE(std::any_of(log->lines.begin(), log->lines.end(), [&](const std::string& l) {
    return l.rfind(planLine(""), 0) == 0 && l.ends_with(", via proxy");
  }));
}

TEST_F(PlanPathTest, AFixedServerIsTheExpectedFirstNode) {
  saveSettings({.server = ServerChoice::buc1});
  auto& c = plan();
  EXPECT_EQ(connectPlan(), true);
  EXPECT_EQ(sent().primary.id, "buc-1");
  for (const auto& stage : sent().autoPlan->stages)
    for (const auto& target : stage.targets) EXPECT_EQ(target.serverId, "buc-1");
  EXPECT_FALSE(loggedPrefix("auto plan: first node "));
  const auto& head = sent().autoPlan->stages.front();
  std::vector<std::string> lanes;
  for (const auto& stage : sent().autoPlan->stages) lanes.emplace_back(wireName(stage.lane));
  std::string joined;
  for (const auto& l : lanes) joined += (joined.empty() ? "" : " > ") + l;
  EXPECT_TRUE(logged(planLine(joined + ", directory " + sent().autoPlan->directoryRev + ", " +
                              std::to_string(head.profile.count) + " connections half, MTU " +
                              std::to_string(head.profile.mtu) + ", only buc-1")));
  EXPECT_EQ(c.state().selectedServerId, "buc-1");
}

TEST_F(PlanPathTest, AResetOfTheLearningWhileThePlanIsSentSurvives) {
  link->replyAfter = 5s;
  auto& c = plan();
  auto result = start();
  untilSent();
  ASSERT_EQ(link->requests.size(), 1u);
  deps.learning->reset();
  const std::string afterReset = deps.learning->load().toText();
  qb::testing::driveUntil(
      io, [&] { return result->has_value(); }, 1min);
  EXPECT_EQ(*result, true);
  EXPECT_EQ(deps.learning->load().toText(), afterReset);
  EXPECT_TRUE(partsOf(c).planPath.run()->context);
}

// A CDN lane only for a CDN stage's server and never through a proxy.
TEST_F(PlanPathTest, TheCdnLaneRidesOnlyADirectPlanWithACdnStage) {
  struct Case {
    const char* what;
    bool cdnDirectory;
    bool proxy;
    bool lane;
  };
  // The built-in directory first: it has no CDN servers.
  for (const Case k :
       {Case{"built-in servers", false, false, false}, Case{"cdn servers, direct", true, false, true},
        Case{"cdn servers, proxy", true, true, false}}) {
    link->requests.clear();
    if (k.cdnDirectory) deps.serverDirectory->save(planCdnDirectory());
    if (k.proxy) {
      saveSettings({.proxyHostPort = std::string("proxy.example:3128")});
      deps.proxyChecker = [](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> { co_return ProxyCheck::ok; };
    } else {
      saveSettings({.proxyHostPort = std::string()});
    }
    plan();
    EXPECT_EQ(connectPlan(), true) << k.what;
    ASSERT_EQ(link->requests.size(), 1u) << k.what;
    bool cdnStage = false;
    for (const auto& stage : sent().autoPlan->stages) cdnStage = cdnStage || stage.lane == AutoLane::cdnWss;
    EXPECT_EQ(cdnStage, k.cdnDirectory && !k.proxy) << k.what;
    EXPECT_EQ(sent().cdnLane.has_value(), k.lane) << k.what;
    if (k.lane) {
      ASSERT_FALSE(sent().cdnLane->cdnEndpoints.empty()) << k.what;
    }
  }
}

}  // namespace
}  // namespace qb::app::testing

namespace qb::app::testing {
namespace {

bool isRestrictedLane(AutoLane lane) {
  return lane == AutoLane::restrictedRudp || lane == AutoLane::restrictedDns ||
         lane == AutoLane::restrictedIcmp;
}

// The incumbent the learning holds for this context is what the plan's TCP
// stages carry when no experiment can run on this connection.
TEST_F(PlanPathTest, TheLearntIncumbentReachesThePlanStage) {
  plan();
  const EvidenceContext context = acceptedContext();
  AutoIncumbentRecord record;
  record.pair = AutoCountCandidate{4, false};
  record.sinceMs = 1;
  storeLearning(context.key(), AutoIncumbentState{record, std::nullopt, std::nullopt});
  plan();
  ASSERT_EQ(connectPlan(), true);
  EXPECT_EQ(tcpStage().profile.count, 4);
  EXPECT_FALSE(tcpStage().profile.half);
}

// The day's test budget decides the run's metered flag over the context's
// unknown one and the wired transport.
TEST_F(PlanPathTest, TheRunIsMeteredAsTheDaysBudgetSays) {
  struct Case {
    std::optional<NetworkCost> cost;
    bool metered;
  };
  for (const Case& k : {Case{std::nullopt, false}, Case{NetworkCost{false, true, false}, true},
                        Case{NetworkCost{false, false, false}, false}}) {
    SCOPED_TRACE(k.cost ? k.cost->toString() : "no reading");
    deps.networkCost = [cost = k.cost]() -> boost::asio::awaitable<std::optional<NetworkCost>> {
      co_return cost;
    };
    plan();
    ASSERT_EQ(connectPlan(), true);
    ASSERT_TRUE(partsOf(ctl()).planPath.run()->context);
    EXPECT_FALSE(partsOf(ctl()).planPath.run()->context->metered.has_value());
    EXPECT_EQ(partsOf(ctl()).planPath.run()->metered, k.metered);
    ASSERT_TRUE(ctl().state().autoBudget);
    EXPECT_EQ(ctl().state().autoBudget->metered, k.metered);
  }
}

// The restricted lanes the choice accelerates are the plan's and the line's;
// with the candidate switch off none is.
TEST_F(PlanPathTest, TheRestrictedLanesWithUdpAccelerationAreNamed) {
  for (const bool candidate : {true, false}) {
    SCOPED_TRACE(candidate);
    deps.tuning.autoUdpAccelCandidate = candidate;
    log->lines.clear();
    plan();
    ASSERT_EQ(connectPlan(), true);
    std::vector<std::string> names;
    for (const auto& stage : sent().autoPlan->stages)
      if (isRestrictedLane(stage.lane) && stage.profile.udpAccel) names.emplace_back(wireName(stage.lane));
    std::vector<std::string> lines;
    for (const auto& l : log->lines)
      if (l.rfind("auto plan: UDP acceleration next to ", 0) == 0) lines.push_back(l);
    // The line names exactly the lanes the plan accelerates, or is absent.
    if (!names.empty()) {
      EXPECT_TRUE(candidate);
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      EXPECT_EQ(lines, std::vector<std::string>{"auto plan: UDP acceleration next to " + joined});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// What was learnt over the server's address moves to the route of its name
// once: stored under the name's route, the line logged on the first send only.
TEST_F(PlanPathTest, TheAddressRoutesLearningIsAdoptedOnce) {
  constexpr char kIpRoute[] = "33333333333333333333333333333333";
  digests->ipRoute = kIpRoute;
  plan();
  const EvidenceContext context = acceptedContext();
  ASSERT_EQ(context.twinRouteDigests, std::vector<std::string>{kIpRoute});
  const std::string twinKey = context.withRouteDigest(kIpRoute).key();
  storeLearning(twinKey, AutoIncumbentState{std::nullopt, AutoRates{5'000'000, 1'000'000, false}, 1});
  const std::string line = "auto learning: one route for the server's name and IP";
  EXPECT_EQ(logged(line), 0u);
  for (int send = 0; send < 2; ++send) {
    plan();
    ASSERT_EQ(connectPlan(), true);
    EXPECT_EQ(logged(line), 1u);
    const AutoLearning stored = deps.learning->load();
    EXPECT_FALSE(stored.incumbents.contains(twinKey));
    const AutoIncumbentState* moved = stored.incumbents.find(context.key());
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->rateHint, (AutoRates{5'000'000, 1'000'000, false}));
  }
}

// Test now reconnected for a user test: the next plan of the same context
// carries the profile under test while it comes within 120 s, and takes the
// pending test away either way.
TEST_F(PlanPathTest, APendingUserTestRidesTheNextPlanWithin120Seconds) {
  const MillisTime fixed{std::chrono::milliseconds(1'800'000'000'000)};
  deps.now = [fixed] { return fixed; };
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool rides;
  };
  const Case cases[] = {{"at 119 s", 119s, true}, {"at 120 s", 120s, false}};
  for (const auto& c : cases) {
    plan();
    const EvidenceContext context = acceptedContext();
    AutoExperimentRequest request;
    request.purpose = AutoExperimentPurpose::challenger;
    request.pair = AutoCountCandidate{4, true};
    request.userOnly = true;
    ControllerTestView(ctl()).userTestReconnect() = UserTestReconnect{fixed - c.age, context.key(), request};
    ASSERT_EQ(connectPlan(), true) << c.name;
    const AutoStageProfile& profile = tcpStage().profile;
    EXPECT_EQ(profile.count == 4 && profile.half, c.rides) << c.name << ": " << profile.toString();
    EXPECT_FALSE(partsOf(ctl()).planPath.userTestReconnect()) << c.name;
  }
}

// A user test that rode the plan is the run's driver's request, and it
// starts on the accepted plan's session.
TEST_F(PlanPathTest, ARidingUserTestStartsOnTheAcceptedPlan) {
  const MillisTime fixed{std::chrono::milliseconds(1'800'000'000'000)};
  deps.now = [fixed] { return fixed; };
  deps.tuning.autoTestEndpointOverride = SpeedEndpoint::libreSpeedAt("https://speed.lab.test/backend/");
  deps.tuning.autoExperimentsEnabled = true;
  plan();
  const EvidenceContext context = acceptedContext();
  AutoExperimentRequest request;
  request.purpose = AutoExperimentPurpose::challenger;
  request.pair = AutoCountCandidate{4, true};
  request.userOnly = true;
  ControllerTestView(ctl()).userTestReconnect() = UserTestReconnect{fixed - 10s, context.key(), request};
  ASSERT_EQ(connectPlan(), true);
  ASSERT_TRUE(partsOf(ctl()).planPath.run());
  ASSERT_TRUE(partsOf(ctl()).planPath.run()->driver);
  const auto& asked = partsOf(ctl()).planPath.run()->driver->request();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->userOnly);
  EXPECT_EQ(asked->pair, request.pair);
  qb::testing::settle(io);
  EXPECT_TRUE(ctl().state().testing);
}

// The accepted plan's experiment: no driver and the reason logged with
// tests off; with them on and a test point, the run's driver for the
// decision's request, stopped by a disconnect.
TEST_F(PlanPathTest, AnAcceptedPlanGetsItsExperimentDriverOnlyWithTestsOn) {
  deps.tuning.autoTestEndpointOverride = SpeedEndpoint::libreSpeedAt("https://speed.lab.test/backend/");
  for (const bool testsOn : {false, true}) {
    SCOPED_TRACE(testsOn);
    deps.tuning.autoExperimentsEnabled = testsOn;
    log->lines.clear();
    plan();
    ASSERT_EQ(connectPlan(), true);
    ASSERT_TRUE(partsOf(ctl()).planPath.run());
    if (!testsOn) {
      EXPECT_FALSE(partsOf(ctl()).planPath.run()->driver);
      EXPECT_EQ(logged("auto experiment: tests are off in this build; no test on this connection"), 1u);
      continue;
    }
    // A network without evidence asks for a discovery on the session's lane;
    // the session's own server carries the test.
    ASSERT_TRUE(partsOf(ctl()).planPath.run()->driver);
    const auto& request = partsOf(ctl()).planPath.run()->driver->request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->purpose, AutoExperimentPurpose::discovery);
    EXPECT_EQ(request->lane, AutoLane::tcpPrimary);
    EXPECT_EQ(logged("auto experiment: test point buc-1"), 1u);
    // A disconnect stops the run and its test with it.
    const std::shared_ptr<AutoExperimentDriver> driver = partsOf(ctl()).planPath.run()->driver;
    ASSERT_FALSE(driver->stopped());
    qb::testing::runFor(io, ctl().disconnect(), 10s);
    EXPECT_TRUE(driver->stopped());
  }
}

// A plan whose request carries size seeds asked the helper for negotiated
// sizes, and its session says so.
TEST_F(PlanPathTest, APlanSessionKnowsWhetherItsRequestAskedForSizes) {
  for (const bool negotiates : {false, true}) {
    SCOPED_TRACE(negotiates);
    link->requests.clear();
    deps.tuning.negotiatedSizesGate = true;
    plan();
    // The engine's capabilities as the controller keeps them.
    partsOf(ctl()).launch.keepCapabilities(negotiates ? CapabilitySet{"negotiatedSizes"}
                                                      : CapabilitySet{"endpoints"});
    ASSERT_EQ(connectPlan(), true);
    EXPECT_EQ(sent().sizeSeeds.has_value(), negotiates);
    ASSERT_TRUE(ControllerTestView(ctl()).session());
    EXPECT_EQ(ControllerTestView(ctl()).session()->sizesAsked, negotiates);
  }
}

// A node's test point that did not answer is held from the plan's test
// gate for its hour, and only for it: after that the plan runs its
// experiment on the node again.
TEST_F(PlanPathTest, AnUnansweredNodePointIsHeldFromThePlanForAnHour) {
  const MillisTime fixed{std::chrono::milliseconds(1'800'000'000'000)};
  deps.now = [fixed] { return fixed; };
  deps.tuning.autoExperimentsEnabled = true;
  saveSettings({.server = ServerChoice::buc1});
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> markedAgo;  // none: never marked
    bool experiment;
  } cases[] = {
      {"never marked", std::nullopt, true},
      {"marked a minute ago", 1min, false},
      {"marked just under an hour ago", 59min + 59s + 999ms, false},
      {"marked an hour ago", 60min, true},
      {"marked two days ago", 48h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link->requests.clear();
    plan();
    if (c.markedAgo) partsOf(ctl()).measures.holdNodePoint("buc-1", fixed - *c.markedAgo);
    ASSERT_EQ(connectPlan(), true);
    ASSERT_TRUE(partsOf(ctl()).planPath.run());
    EXPECT_EQ(static_cast<bool>(partsOf(ctl()).planPath.run()->driver), c.experiment);
    // An expired mark is gone; a live one stays.
    EXPECT_EQ(partsOf(ctl()).measures.nodeMissing().contains("buc-1"), c.markedAgo && !c.experiment);
  }
}

}  // namespace
}  // namespace qb::app::testing

// The plan gate's neighbours on the send: the network key, the quick test
// under a power constraint, the day's budget, the plan contexts' bound, the
// ranking without relays, the first server and the failing stop.
namespace qb::app::testing {
namespace {

TEST_F(PlanPathTest, TheNetworkKeyIsTheTransportOfTheInterfaceNames) {
  struct Case {
    const char* what;
    std::optional<std::string> set;  // none: the read fails
    std::optional<Transport> names;  // none: no key
  };
  const std::vector<Case> cases = {
      {"Wi-Fi beside Ethernet", "enp3s0,wlp2s0", Transport::wifi},
      {"Ethernet", "enp3s0", Transport::ethernet},
      {"cellular", "wwan0", Transport::cellular},
      {"a tunnel is passed over", "enp3s0,tun0", Transport::ethernet},
      {"nothing active", "", Transport::unknown},
      {"names said nothing of", "br-lan,dummy0", Transport::unknown},
      {"a read that fails", std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    deps.fingerprints.interfaceSet = [set = k.set]() -> boost::asio::awaitable<std::string> {
      if (!set) throw std::runtime_error("no listing");
      co_return *set;
    };
    auto& c = plan();
    const auto key = qb::testing::runFor(io, partsOf(c).planGating.networkKey(), 5s);
    ASSERT_EQ(key.has_value(), k.names.has_value());
    if (!key) continue;
    EXPECT_EQ(key->names, *k.names);
    EXPECT_FALSE(key->metered);
    EXPECT_FALSE(key->system);
  }
  deps.fingerprints.interfaceSet = nullptr;
  EXPECT_FALSE(qb::testing::runFor(io, partsOf(plan()).planGating.networkKey(), 5s));
}

TEST_F(PlanPathTest, ThePlansSessionKeepsItsNetworkKey) {
  auto& c = plan();
  ASSERT_EQ(connectPlan(), true);
  ASSERT_TRUE(ControllerTestView(c).session());
  ASSERT_TRUE(ControllerTestView(c).session()->networkKey);
  EXPECT_EQ(ControllerTestView(c).session()->networkKey->names, Transport::ethernet);  // "eth0"
  // A key that cannot be read leaves the session without one.
  deps.fingerprints.interfaceSet = []() -> boost::asio::awaitable<std::string> {
    throw std::runtime_error("no listing");
    co_return std::string();
  };
  auto& again = plan();
  ASSERT_EQ(connectPlan(), true);
  EXPECT_FALSE(ControllerTestView(again).session()->networkKey);
}

TEST_F(PlanPathTest, APowerConstraintTakesTheQuickTestAway) {
  struct Case {
    const char* what;
    std::optional<DevicePowerV1> reading;
    bool measure;
  };
  DevicePowerV1 saver;
  saver.profile = PowerProfile::powerSaver;
  DevicePowerV1 lowBattery;
  lowBattery.hasBattery = true;
  lowBattery.onMains = false;
  lowBattery.batteryPercent = 5;
  // A network never measured: the tuner would have the quick test run.
  for (const Case& k : {Case{"no reading", std::nullopt, true}, Case{"power saver", saver, false},
                        Case{"low battery", lowBattery, false}}) {
    SCOPED_TRACE(k.what);
    deps.devicePower = std::make_shared<DevicePowerMonitor>(
        io.get_executor(), instantPowerSource(std::make_shared<std::optional<DevicePowerV1>>(k.reading)));
    auto& c = plan();
    ASSERT_EQ(connectPlan(), true);
    ASSERT_TRUE(ControllerTestView(c).session());
    EXPECT_EQ(ControllerTestView(c).session()->measure, k.measure);
  }
}

TEST_F(PlanPathTest, TheBudgetIsShownWhenItChangesAndLoggedEachTime) {
  auto& c = plan();
  int published = 0;
  auto sub = c.listen([&](const auto&, const auto&) { ++published; });
  const AutoTestBudget budget{16 << 20, 16 << 20, AutoBudgetReason::metered, true};
  const AutoBudgetSignals signals{false, true, std::nullopt};
  const std::string line = "auto budget: " + budget.toString() + " from " + signals.toString();
  partsOf(c).planGating.publishBudget(budget, signals);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(c.state().autoBudget, budget);
  // The same budget again: the view stays as it is, the line is logged.
  partsOf(c).planGating.publishBudget(budget, signals);
  EXPECT_EQ(published, 1);
  EXPECT_EQ(logged(line), 2u);
  // None clears the shown one and logs nothing.
  partsOf(c).planGating.publishBudget(std::nullopt, signals);
  EXPECT_EQ(published, 2);
  EXPECT_FALSE(c.state().autoBudget);
  EXPECT_EQ(logged(line), 2u);
  // Once the controller is gone nothing happens.
  c.tearDown();
  partsOf(c).planGating.publishBudget(budget, signals);
  EXPECT_EQ(logged(line), 2u);
  sub.cancel();
}

TEST_F(PlanPathTest, AtMost32PlanContextsAreKeptTheOldestGoingFirst) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= AutoLearning::kMaxPlanContexts; ++i) {
    plan();
    ASSERT_EQ(connectPlan(), true) << i;
    ids.push_back(sent().autoPlan->planId);
  }
  const AutoLearning stored = deps.learning->load();
  EXPECT_EQ(stored.planContexts.size(), AutoLearning::kMaxPlanContexts);
  EXPECT_FALSE(stored.planContexts.find(ids.front()));
  EXPECT_TRUE(stored.planContexts.find(ids[1]));
  EXPECT_TRUE(stored.planContexts.find(ids.back()));
}

// Relays never make a plan's candidates, and the first server a preview
// names is the one the sent plan dials first.
TEST_F(PlanPathTest, TheFirstServerIsTheSentPlansAndRelaysAreNoCandidates) {
  auto& c = plan();
  const AppSettings settings = deps.settings->load();
  const NetworkFingerprint fp =
      qb::testing::runFor(io, partsOf(c).fingerprintCache.fingerprint(std::nullopt).wait(), 10s);
  const auto preview = partsOf(c).planPath.planFirstServer(settings, caps, fp, std::nullopt, c.deps().now());
  ASSERT_FALSE(preview.ranked.empty());
  ASSERT_EQ(connectPlan(), true);
  EXPECT_EQ(preview.serverId, sent().autoPlan->stages.front().targets.front().serverId);

  saveSettings({.server = ServerChoice::buc2});
  EXPECT_EQ(partsOf(c)
                .planPath.planFirstServer(deps.settings->load(), caps, fp, std::nullopt, c.deps().now())
                .serverId,
            "buc-2");

  std::vector<DirectoryServer> servers;
  for (const char* id : {"buc-1", "buc-2"}) {
    DirectoryServer s = builtinDirectoryServer(id, {443}, false);
    for (auto& e : s.endpoints) e.kind = EndpointKind::relay;
    servers.push_back(std::move(s));
  }
  const auto ranking = partsOf(c).planPath.planRanking(
      settings, fp, c.deps().now(), ServerDirectory::of("rev-relays", {}, std::move(servers)));
  EXPECT_TRUE(ranking.ranked.empty());
  EXPECT_FALSE(ranking.ports.empty());
}

// A controller torn down or gone while the helper answers is left alone:
// the send ends false and nothing of the reply is taken.
TEST_F(PlanPathTest, AControllerGoneWhileThePlanIsSentTakesNothingOfTheReply) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "destroyed" : "torn down");
    log->lines.clear();
    link->requests.clear();
    link->replyAfter = 5s;
    auto& c = plan();
    auto result = start();
    untilSent();
    const std::string planId = sent().autoPlan->planId;
    c.tearDown();
    if (destroyed) controller.reset();
    qb::testing::driveUntil(
        io, [&] { return result->has_value(); }, 1min);
    EXPECT_EQ(*result, false);
    EXPECT_FALSE(loggedPrefix("auto plan " + planId + ": accepted"));
    EXPECT_FALSE(deps.learning->load().planContexts.find(planId));
  }
}

// A plan stopped while it was sent whose stop fails, and a send that fails
// after the stop: both stop lines, no error shown for the cancelled connect.
TEST_F(PlanPathTest, AStopOfAnOvertakenPlanThatFailsIsOnlyLogged) {
  struct Case {
    const char* what;
    bool linkFails;
    bool stopFails;
  };
  for (const Case& k : {Case{"accepted, the stop fails", false, true}, Case{"the send fails", true, false}}) {
    SCOPED_TRACE(k.what);
    log->lines.clear();
    link->requests.clear();
    link->replyAfter = 5s;
    link->failWith = k.linkFails ? std::optional<std::string>("closed by helper") : std::nullopt;
    auto& c = plan();
    auto result = start();
    untilSent();
    engine->disconnectFails = k.stopFails;
    try {
      qb::testing::runFor(io, c.disconnect(), 10s);
    } catch (const std::exception&) {
      // The engine's failure reaches the user's disconnect too.
    }
    const int before = engine->disconnects;
    qb::testing::driveUntil(
        io, [&] { return result->has_value(); }, 1min);
    qb::testing::settle(io);
    EXPECT_EQ(*result, false);
    EXPECT_TRUE(logged(planLine("stopped while it was sent, stopping it")));
    EXPECT_EQ(engine->disconnects, before + 1);
    EXPECT_EQ(logged(planLine("stop failed (std::runtime_error)")), k.stopFails ? 1u : 0u);
    EXPECT_EQ(logged(planLine("connect failed (std::runtime_error)")), k.linkFails ? 1u : 0u);
    EXPECT_FALSE(c.state().error);
    EXPECT_FALSE(partsOf(c).planPath.run());
    engine->disconnectFails = false;
  }
}

}  // namespace
}  // namespace qb::app::testing

// The end of an accepted plan on scripted event streams: which line it
// logs, which fallback follows (a direct retry, a desktop proxy, the captive
// portal's offer, "no server answered", or nothing), that it is handled
// once, and the end check of a plan session closed outside the walk.

#include <gtest/gtest.h>

#include "app/tests/connection/plan_status_fixture.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::app::testing {
namespace {

using namespace std::chrono_literals;

// ---- how a plan ends --------------------------------------------------------------

TEST_F(PlanStatusTest, EachEndOfAPlanIsHandledOnceWithItsFallback) {
  // This endpoint serves twice: the attempt the scripted plan starts with, and the race winner of
  // the proxy the search finds.
  const ServerEndpoint ip1 = statusEndpoint("buc-1", EndpointKind::directIp);
  // Only the attempt ends here (seq 2). The status stays connecting and carries no error code of
  // its own, so this step alone is not the end of the plan.
  const StatusStep failing{VpnState::connecting, statusEnded(2, "failed", "server_unreachable")};
  // The cases fill this positionally, so the order of the fields matters. Those after the lines
  // default to "nothing sent, no proxy search, no error, no offer", and a case that leaves them
  // out still asserts just that.
  struct Case {
    const char* what;
    StatusRunShape shape;
    std::vector<StatusStep> steps;
    // What the proxy search returns. Left empty, the search still counts as a run but finds
    // neither a proxy nor a portal.
    std::optional<ProxyLaneResult> lane = std::nullopt;
    Baseline baseline = Baseline::failed;
    // Expected.
    std::vector<std::string> lines;
    std::vector<std::string> sends = {};
    int laneRuns = 0;
    // Empty means that the state must show no error at all, not that the error goes unchecked.
    std::optional<ConnectError> error = std::nullopt;
    bool offer = false;
  };
  // The source comes back in two places: the log line names "(gnome)", and sends() prints "via
  // gnome" from the new session's entry.
  ProxyLaneResult found;
  found.config = ProxyConfig::parse("10.0.0.8:8080", "", std::nullopt);
  found.source = "gnome";
  found.race = RaceResult{};
  found.race->winner = Candidate{ip1, 443, 0};
  // A portal result carries no proxy config, so there is nothing to send a plan through and the
  // offer is the expected outcome.
  ProxyLaneResult portal;
  portal.captivePortal = true;
  // The code in brackets is the status's here, because the planEnded event has none. Where the
  // event has its own, that one is printed: the auth_failed case below logs auth_failed although
  // its status says server_unreachable.
  const std::string exhaustedLine = line("ended exhausted (server_unreachable)");
  // The same end (seq 3) arrives three times, twice as an error and once as disconnected. Handling
  // it again would show below as a second line, send, proxy search, driver stop or journal read.
  const std::vector<StatusStep> exhausted = {
      {VpnState::connecting, statusStarted(1, ip1)},
      failing,
      {VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"},
      // Later statuses of the same end change nothing.
      {VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"},
      {VpnState::disconnected, statusPlanEnded(3, "exhausted")},
  };
  // The shape picks the fallback. Via a proxy with a direct way and no retry yet, a direct plan
  // goes out, and its line replaces the "ended" line. Without a proxy and with laneBTried unset,
  // the proxy search runs once. With neither left, the case ends in noServerReachable. A held
  // block, a terminal end, a full server and an account refusal start nothing. Most of those cases
  // still script a proxy to find or a captive portal, so that a fallback started by mistake would
  // show as a send, a search or an offer.
  const std::vector<Case> cases = {
      {"through a manual proxy with a direct way: one direct retry",
       {.viaProxy = true, .directAllowed = true},
       exhausted,
       std::nullopt,
       Baseline::failed,
       {line("nothing answered through the proxy, a direct plan follows")},
       {"direct retried"}},
      {"the direct retry itself ends: no second retry, no proxy search through a proxy",
       {.viaProxy = true, .directAllowed = true, .directRetried = true},
       exhausted,
       std::nullopt,
       Baseline::failed,
       {exhaustedLine},
       {},
       0,
       ConnectError::noServerReachable},
      {"through a strict discovered proxy: no direct retry",
       {.viaProxy = true, .laneBTried = true},
       exhausted,
       std::nullopt,
       Baseline::failed,
       {exhaustedLine},
       {},
       0,
       ConnectError::noServerReachable},
      {"direct, the desktop has a proxy: the plan goes through it",
       {},
       exhausted,
       found,
       Baseline::failed,
       {exhaustedLine, "auto plan: through the discovered proxy (gnome)"},
       {"via gnome strict laneB"},
       1},
      {"direct, the proxy search meets a captive portal",
       {},
       exhausted,
       portal,
       Baseline::failed,
       {exhaustedLine, "captive portal: restricted mode offered"},
       {},
       1,
       ConnectError::captivePortal,
       true},
      {"direct, no proxy, the baseline sees a captive portal",
       {},
       exhausted,
       std::nullopt,
       Baseline::captivePortal,
       {exhaustedLine, "captive portal: restricted mode offered"},
       {},
       1,
       ConnectError::captivePortal,
       true},
      {"direct, proxy search done, the internet answers: no server answered",
       {.laneBTried = true},
       exhausted,
       std::nullopt,
       Baseline::reachable,
       {exhaustedLine},
       {},
       0,
       ConnectError::noServerReachable},
      {"clean-up pending: the line only",
       {.viaProxy = true, .directAllowed = true},
       {{VpnState::error, statusPlanEnded(3, "cleanup_pending"), "server_unreachable"}},
       std::nullopt,
       Baseline::captivePortal,
       {line("ended cleanup_pending, block held: nothing more is started")}},
      {"the kill switch holds the block on the end's status",
       {},
       {{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable", true}},
       std::nullopt,
       Baseline::captivePortal,
       {line("ended exhausted, block held: nothing more is started")}},
      {"terminal: no fallback",
       {},
       {{VpnState::error, statusPlanEnded(3, "terminal", "server_unreachable"), "server_unreachable"}},
       found,
       Baseline::captivePortal,
       {line("ended terminal (server_unreachable)")}},
      {"a full server is the road's to report",
       {},
       {{VpnState::error, statusPlanEnded(3, "exhausted"), "server_busy"}},
       found,
       Baseline::captivePortal,
       {line("ended exhausted (server_busy)")},
       {},
       0,
       ConnectError::serverBusy},
      {"an account refusal on the event is the road's to report",
       {},
       {{VpnState::error, statusPlanEnded(3, "failed", "auth_failed"), "server_unreachable"}},
       found,
       Baseline::captivePortal,
       {line("ended failed (auth_failed)")}},
      {"an end without a code prints null",
       {.laneBTried = true},
       {{VpnState::disconnected, statusPlanEnded(3, "exhausted")}},
       std::nullopt,
       Baseline::failed,
       {line("ended exhausted (null)")},
       {},
       0,
       ConnectError::noServerReachable},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Set before begin(), which makes the controller for this case. The value is copied into the
    // lambda, so it does not depend on the loop's reference.
    deps.route.baseline = [b = k.baseline]() -> boost::asio::awaitable<Baseline> { co_return b; };
    // begin() also clears the requests, the journal reads, the search count and the log, so the
    // exact counts below belong to this case alone.
    auto& c = begin(k.shape);
    // Must follow begin(), which replaces the run: a driver planted earlier would sit on the
    // previous case's run. It also sets the stop count back to zero.
    plantDriver();
    lane.finds = k.lane.value_or(ProxyLaneResult{});
    play(k.steps);
    // Compared as a whole list, so an additional line or a changed order fails as well as a
    // missing one.
    EXPECT_EQ(planLines(), k.lines);
    EXPECT_EQ(sends(), k.sends);
    EXPECT_EQ(lane.runs, k.laneRuns);
    EXPECT_EQ(c.state().error, k.error);
    EXPECT_EQ(c.state().offer.has_value(), k.offer);
    EXPECT_FALSE(c.state().busy);
    // Handled once: the run is gone, its driver stopped and its journal read.
    const bool endHandled = !k.lines.empty();
    // Each case above expects at least one line, so endHandled is true throughout, also where the
    // block is held and no fallback follows.
    EXPECT_EQ(run->endHandled, endHandled);
    // Asks about the planted run itself. After a direct retry or a send through the found proxy
    // the plan path has a new run, so checking for no run at all would fail there.
    EXPECT_EQ(partsOf(c).planPath.run().holds(run), !endHandled);
    EXPECT_EQ(driverStopped(), endHandled);
    // driverStopped() only tells that the driver is stopped; the count tells that it happened
    // once, though the end may have been fed three times. Stops of a resent plan's run are not
    // counted, since the hook compares against the planted run.
    EXPECT_EQ(driverStops, endHandled ? 1 : 0);
    // The run's account's journal (a run without an account reads none).
    EXPECT_EQ(link->journalReads, endHandled ? 1 : 0);
    // The read page must also have been stored: the learning keeps the run's account and its
    // cursor moves to the journal's single entry, epoch e1 and seq 4.
    EXPECT_EQ(journalLearnedForTheRun(), endHandled);
  }
}

// A retry shows "connecting" while it is sent and settles with the answer;
// a failing send shows the engine error.
TEST_F(PlanStatusTest, TheDirectRetryShowsConnectingAndSettles) {
  // answer becomes link->accepts and throws becomes link->fails. The link records a request before
  // it fails or rejects, so the send is visible in all three cases.
  struct Case {
    bool answer;
    bool throws;
    std::optional<ConnectError> error;
  };
  // A plan the host rejects shows the engine error, as one whose link fails.
  for (const Case k : {Case{true, false, std::nullopt}, Case{false, false, ConnectError::engine},
                       Case{false, true, ConnectError::engine}}) {
    SCOPED_TRACE(::testing::Message() << "answer " << k.answer << ", throws " << k.throws);
    auto& c = begin({.viaProxy = true, .directAllowed = true});
    // begin() does not reset these two switches, so both are set on each pass; otherwise a
    // rejection would carry over into the next case.
    link->accepts = k.answer;
    link->fails = k.throws;
    play({{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"}});
    // Expected whatever the host answers, because the line announces the retry rather than its
    // success.
    EXPECT_TRUE(logged(line("nothing answered through the proxy, a direct plan follows")));
    // A plan the host did not take leaves no run to show it was the retry.
    EXPECT_EQ(sends(), std::vector<std::string>{k.answer ? "direct retried" : "direct"});
    // The bypass stays marked even when the direct plan was rejected or its link failed, next to
    // the engine error.
    EXPECT_TRUE(c.state().proxyBypassed);
    EXPECT_FALSE(c.state().busy);
    EXPECT_EQ(c.state().error, k.error);
    // Handed over, the optimistic state waits for the engine's own status.
    EXPECT_EQ(partsOf(c).display.expected().has_value(), k.answer);
  }
}

// A newer connect, or a road that runs, stops every fallback before it
// writes anything.
TEST_F(PlanStatusTest, ANewerConnectStopsTheFallbacks) {
  // The two values cover both fallbacks: true would lead to the direct retry, false to the proxy
  // search.
  for (const bool viaProxy : {true, false}) {
    SCOPED_TRACE(viaProxy);
    auto& c = begin({.viaProxy = viaProxy, .directAllowed = viaProxy});
    // The generation is raised first and the new attempt carries the raised value. The planted run
    // keeps the old attempt and the old generation, which makes it the outdated one.
    ControllerTestView(c).attempt() = std::make_shared<ConnectAttempt>(
        ConnectAttempt{ConnectOrigin::manual, ++ControllerTestView(c).generation()});
    play({{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"}});
    EXPECT_TRUE(sends().empty());
    EXPECT_EQ(lane.runs, 0);
    EXPECT_FALSE(c.state().error);
    // Not even the "ended" line is written, yet the run counts as handled: the end is consumed
    // silently.
    EXPECT_TRUE(planLines().empty());
    EXPECT_TRUE(run->endHandled);
  }
  auto& c = begin({.viaProxy = true, .directAllowed = true});
  // Here the attempt and generation are still the run's own; only the busy state holds the retry
  // back. With the same shape and no busy state, the direct plan would be sent.
  ControllerTestView(c).publish({.busy = true});
  play({{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"}});
  EXPECT_TRUE(sends().empty());
}

// A plan run's status is offered to the deps' seam first: taken there, the
// plan path leaves it alone (no fallback); declined, the plan path handles it.
TEST_F(PlanStatusTest, ThePlanStatusSeamTakesAStatusBeforeThePlanPath) {
  for (const bool takes : {true, false}) {
    SCOPED_TRACE(takes);
    auto offered = std::make_shared<int>(0);
    // The hook stays in the fixture's deps after this pass of the loop, so the counter is shared
    // and captured by value instead of by reference.
    deps.planStatusFirst = [offered, takes](PlanRun&, const VpnStatus&) {
      ++*offered;
      return takes;
    };
    begin({.viaProxy = true, .directAllowed = true});
    link->accepts = true;
    play({{VpnState::error, statusPlanEnded(3, "exhausted"), "server_unreachable"}});
    // Only that the seam was asked matters, not how often; which side handled the status is
    // settled by the next two checks.
    EXPECT_GE(*offered, 1);
    EXPECT_EQ(logged(line("nothing answered through the proxy, a direct plan follows")), !takes);
    EXPECT_EQ(sends(), takes ? std::vector<std::string>{} : std::vector<std::string>{"direct retried"});
  }
}

// ---- a plan session closed outside the walk ---------------------------------------------

// The host's current intent as the test scripts it.
class StatusIntentLink : public AutoHostLink {
 public:
  enum class Answer { activeHere, activeElsewhere, idle, fails, silent };
  boost::asio::awaitable<std::optional<AutoHostIntent>> currentIntent() override {
    // Counted before the answer is chosen, so a host that throws or stays silent counts as asked
    // too.
    ++asked;
    switch (answer) {
      case Answer::fails:
        throw std::runtime_error("helper gone");
      case Answer::silent:
        // An hour on the test's clock is far beyond the 2 s that the check waits, so the tests see
        // no answer rather than a late one.
        co_await rt::sleepFor(1h);
        co_return std::nullopt;
      case Answer::activeHere:
      case Answer::activeElsewhere:
      case Answer::idle:
        break;
    }
    // An idle host still names this plan and its intent; only the last value, false, says that it
    // is not walking it. Code that compared the plan id alone would wrongly keep the session.
    co_return AutoHostIntent{
        "epoch-1", kStatusIntent,
        std::string(answer == Answer::activeElsewhere ? kStatusOtherPlanId : kStatusPlanId),
        answer != Answer::idle};
  }
  Answer answer = Answer::idle;
  int asked = 0;
};

// The statuses fed here carry no plan event, so no planEnded ever closes the run. The end check
// has to ask the host instead, and closes the session unless the host is still walking this very
// plan.
TEST_F(PlanStatusTest, APlanSessionClosedOutsideTheWalkIsTrackedOnceTheHostNoLongerWalksIt) {
  using A = StatusIntentLink::Answer;
  struct Case {
    const char* what;
    std::optional<A> answer;  // none: no host link
    VpnState state;
    bool connectedBefore;
    // Expected.
    bool closed;
    std::optional<ConnectError> error;
  };
  // Only activeHere keeps the session. A failure, silence or a missing link counts as "no longer
  // walked", so a lost helper cannot leave a dead session open. The last two cases differ just in
  // connectedBefore: an error ahead of the connection is shown as an engine error, one after it
  // closes the session without an error in the state.
  const std::vector<Case> cases = {
      {"the host still walks this plan", A::activeHere, VpnState::disconnected, false, false, std::nullopt},
      {"the host walks another plan", A::activeElsewhere, VpnState::disconnected, false, true, std::nullopt},
      {"the host walks nothing", A::idle, VpnState::disconnected, false, true, std::nullopt},
      {"the host fails", A::fails, VpnState::disconnected, false, true, std::nullopt},
      {"the host does not answer", A::silent, VpnState::disconnected, false, true, std::nullopt},
      {"no host link", std::nullopt, VpnState::disconnected, false, true, std::nullopt},
      {"an error before the plan connected", A::idle, VpnState::error, false, true, ConnectError::engine},
      {"an error of a connected plan", A::idle, VpnState::error, true, true, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto intent = std::make_shared<StatusIntentLink>();
    intent->answer = k.answer.value_or(A::idle);
    // Replaces the fixture's own link before begin() makes the controller. Without an answer no
    // link is set, and intent then only serves to show that nothing asked it.
    deps.hostLink = k.answer ? intent : nullptr;
    auto& c = begin();
    plantDriver();
    // Set on the session that begin() has just launched, and before the status is fed, since the
    // expected error depends on it.
    session->connected = k.connectedBefore;
    const std::optional<std::string> code =
        k.state == VpnState::error ? std::optional<std::string>("server_unreachable") : std::nullopt;
    feed(statusOf(k.state, std::nullopt, code));
    qb::testing::settle(io);
    // Nothing is decided before the host answered or 2 s passed.
    if (k.answer == A::silent) {
      // Brackets the limit: the session is still there at once and after 1900 ms, and the last 100
      // ms reach the 2 s, after which the checks below expect it closed.
      EXPECT_TRUE(ControllerTestView(c).session());
      qb::testing::advance(io, 1900ms);
      EXPECT_TRUE(ControllerTestView(c).session());
      qb::testing::advance(io, 100ms);
    }
    EXPECT_EQ(intent->asked, k.answer ? 1 : 0);
    // The code is part of the line only for an error; a plain disconnect prints the state's name
    // alone in the brackets.
    const std::string closedLine = line(std::string("ended outside its walk (") + std::string(name(k.state)) +
                                        (code ? ", " + *code : "") + "): session closed");
    EXPECT_EQ(planLines(), k.closed ? std::vector<std::string>{closedLine} : std::vector<std::string>{});
    EXPECT_EQ(ControllerTestView(c).session() == nullptr, k.closed);
    EXPECT_EQ(partsOf(c).planPath.run().holds(run), !k.closed);
    // This way of closing sets stopped on the run, where a planEnded event sets endHandled.
    EXPECT_EQ(run->stopped, k.closed);
    EXPECT_EQ(driverStopped(), k.closed);
    EXPECT_EQ(driverStops, k.closed ? 1 : 0);
    // Both error cases are classified once, also that of the connected plan, whose state then
    // shows no error.
    EXPECT_EQ(engineErrors("server_unreachable"), k.closed && code ? 1u : 0u);
    EXPECT_EQ(c.state().error, k.error);
  }
}

// Two ends in a row while the host is asked: the session is tracked once.
TEST_F(PlanStatusTest, TwoEndsWhileTheHostIsAskedCloseTheSessionOnce) {
  auto intent = std::make_shared<StatusIntentLink>();
  // With a silent host both checks are still waiting at the same time, which is the overlap this
  // test needs.
  intent->answer = StatusIntentLink::Answer::silent;
  deps.hostLink = intent;
  auto& c = begin();
  feed(statusOf(VpnState::error, std::nullopt, std::string("server_unreachable")));
  feed(statusOf(VpnState::disconnected));
  qb::testing::settle(io);
  // Long enough for the 2 s limits of both checks to pass.
  qb::testing::advance(io, 3s);
  // Each end asks the host on its own, so the guard against closing twice must work after the
  // wait, not before the question.
  EXPECT_EQ(intent->asked, 2);
  EXPECT_EQ(planLines().size(), 1u);
  // The disconnect carries no code, so this one line comes from the error status, which is not
  // lost to the end that followed it.
  EXPECT_EQ(engineErrors("server_unreachable"), 1u);
  EXPECT_FALSE(ControllerTestView(c).session());
}

// ---- the real send behind the fallbacks ----------------------------------------------------

// A host that accepts every plan under the next intent.
class StatusAcceptingLink : public AutoHostLink {
 public:
  boost::asio::awaitable<std::optional<std::string>> accountScope(std::string) override {
    co_return std::string(kStatusScope);
  }
  boost::asio::awaitable<AutoConnectReply> connectPlan(ConnectRequest request) override {
    requests.push_back(request);
    const std::string planId = request.autoPlan.value().planId;
    // The request is already in the list, so its size is the number of this plan counted from one:
    // the first is accepted under 7, the second under 8.
    co_return AutoConnectReply::parse(AutoAccepted{planId, intentOf(requests.size())}.toMap(), planId);
  }
  // nth counts from one. The tests use it to rebuild the intent a given plan was accepted under.
  static AutoIntent intentOf(std::size_t nth) {
    return AutoIntent{"epoch-1", static_cast<std::int64_t>(6 + nth)};
  }
  std::vector<ConnectRequest> requests;
};

// A proxied plan that nothing answered is sent again direct, once; the
// direct plan's own end then shows that no server answered.
TEST_F(PlanStatusTest, AProxiedPlanIsRetriedDirectOnceThroughTheRealSend) {
  // begin() is not used here, as it plants a finished run. The credentials, settings and attempt
  // are set by hand and connectPlan builds the plan, so its id is not the fixture's constant.
  auto accepting = std::make_shared<StatusAcceptingLink>();
  deps.hostLink = accepting;
  deps.credentials->save(Credentials{"alice", "s3cret-pw"});
  deps.proxyChecker = [](ProxyConfig) -> boost::asio::awaitable<ProxyCheck> { co_return ProxyCheck::ok; };
  // A manual proxy together with the direct fallback is what gives the run directAllowed, checked
  // below; the retry depends on it.
  settings->save(settings->load().copyWith(
      {.proxyHostPort = std::string("proxy.example:3128"), .proxyFallbackDirect = true}));
  auto& c = make();
  // The attempt has to carry the current generation. An outdated one would stop the fallback, as
  // in the test of the newer connect.
  ControllerTestView(c).attempt() = std::make_shared<ConnectAttempt>(
      ConnectAttempt{ConnectOrigin::manual, ControllerTestView(c).generation()});
  const bool sent = qb::testing::runFor(
      io,
      partsOf(c).planPath.connectPlan(settings->load(), helper::helperAutoCaps(20, true, true),
                                      ControllerTestView(c).attempt(), ControllerTestView(c).generation()),
      1min);
  // These are assertions that stop the test, because the lines after them index the requests and
  // dereference the proxy and the run.
  ASSERT_TRUE(sent);
  ASSERT_EQ(accepting->requests.size(), 1u);
  ASSERT_TRUE(accepting->requests[0].proxy);
  ASSERT_TRUE(partsOf(c).planPath.run());
  EXPECT_TRUE(partsOf(c).planPath.run()->directAllowed);

  // nth is an index from zero here, while intentOf counts from one, hence the + 1: endOf(0) speaks
  // for the plan accepted under 7. The id is read from the recorded request, so endOf(1) may only
  // be called once the second plan was sent.
  const auto endOf = [&](std::size_t nth) {
    VpnStatus s = statusOf(VpnState::error, std::nullopt, std::string("server_unreachable"));
    s.autoEvent = statusEvent({.seq = 3,
                               .kind = "planEnded",
                               .outcome = "exhausted",
                               .planId = accepting->requests[nth].autoPlan->planId,
                               .intent = StatusAcceptingLink::intentOf(nth + 1)});
    return s;
  };
  feed(endOf(0));
  // The link records the request before its answer is processed, so the count alone would stop too
  // early; waiting for busy to clear lets the retry settle.
  qb::testing::driveUntil(
      io, [&] { return accepting->requests.size() == 2 && !c.state().busy; }, 1min);
  ASSERT_EQ(accepting->requests.size(), 2u);
  EXPECT_FALSE(accepting->requests[1].proxy);
  ASSERT_TRUE(partsOf(c).planPath.run());
  EXPECT_TRUE(partsOf(c).planPath.run()->directRetried);
  EXPECT_TRUE(c.state().proxyBypassed);
  EXPECT_FALSE(c.state().error);
  EXPECT_TRUE(logged("auto plan " + accepting->requests[0].autoPlan->planId +
                     ": nothing answered through the proxy, a direct plan follows"));

  feed(endOf(1));
  qb::testing::settle(io);
  // Gives a wrongly started third plan time to appear before the count is checked.
  qb::testing::advance(io, 5s);
  EXPECT_EQ(accepting->requests.size(), 2u);
  // The retried run is released with its end and nothing takes its place, unlike after the first
  // end.
  EXPECT_FALSE(partsOf(c).planPath.run());
  EXPECT_EQ(c.state().error, ConnectError::noServerReachable);
  EXPECT_TRUE(logged("auto plan " + accepting->requests[1].autoPlan->planId +
                     ": ended exhausted (server_unreachable)"));
}

}  // namespace
}  // namespace qb::app::testing

/*
 * Connects by handing the helper one whole plan and following its walk until the tunnel is up or
 * the run fails. go() builds and sends the plan, answers a refusal with a pause and a new plan,
 * tries once without the proxy when nothing answered through it, and may reconnect with a measured
 * MTU. These steps share the current plan, the budget and the stopwatch of one AutoRoad. The plan
 * must be built before anything that sends it or takes its deadline, and a new plan replaces the
 * old one before the next send.
 */
#include "cli/connect/connect_auto.hpp"

#include <algorithm>

#include "cli/connect/connect_run.hpp"
#include "cli/shell/exit_codes.hpp"
#include "cli/shell/session_mark.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::cli {

namespace {

// The helper's own plan deadline leaves this much for the tunnel to report.
constexpr auto kPlanWaitSlack = std::chrono::seconds(15);
// A reconnect only for a path clearly below the stage's size.
constexpr int kPlanMtuMargin = 40;

// A status may still carry the event of an earlier plan, so the plan ids are compared before an
// event counts for this one.
bool ofPlan(const VpnStatus& status, const AutoPlanV1& plan) {
  return status.autoEvent && status.autoEvent->envelope.planId == plan.planId;
}

// The state of one Automatic run: its plan, its budget on its own stopwatch.
struct AutoRoad {
  ConnectRun& run;
  AutoCapsV1 planCaps;
  std::optional<int> timeoutSec;
  // Kept across new plans: a retry that names nothing to demote leaves the earlier value in force.
  std::optional<std::string> demote{};
  std::optional<AutoConnectPlan> plan{};
  LoopDuration budget{};
  rt::LoopClock::time_point watch = rt::LoopClock::now();
  std::optional<AutoEvent> connectedEvent{};
  // The measured MTU once the MTU reconnect runs: a re-plan after a pause
  // keeps it, or the session would come back with the size that failed.
  std::optional<int> plannedMtu{};

  boost::asio::awaitable<AutoConnectPlan> build(bool direct = false, std::optional<int> mtu = std::nullopt) {
    const ConnectRoadDeps road = roadDeps(run.deps());
    // The road record is a local of this coroutine, so it outlives the awaited step even if the
    // planner refers to it.
    auto step = planAutoConnect(road, run.options, demote, planCaps, direct, run.caps, mtu,
                                run.credentials.password, run.credentials.user);
    co_return co_await onRoad(std::move(step));
  }
  // A plan deadline of 90000 ms gives a wait of 105 s, so the helper can end its plan and report
  // it before this side gives up.
  LoopDuration ownWait(const AutoConnectPlan& p) const {
    return std::chrono::milliseconds(p.autoPlan.deadlineMs) + kPlanWaitSlack;
  }
  // Restarts the stopwatch as well as the budget. Without a user timeout it reads the plan's
  // deadline, so a plan must exist by then.
  void startBudget() {
    watch = rt::LoopClock::now();
    budget = timeoutSec ? LoopDuration(std::chrono::seconds(*timeoutSec)) : ownWait(*plan);
  }
  // Goes negative once the budget is spent; callers compare it with zero or with a microsecond.
  LoopDuration left() const { return budget - (rt::LoopClock::now() - watch); }
  bool pauseFits(LoopDuration wait) const { return wait < left(); }
  CliFailure expired(const std::string& phase) const {
    return CliFailure(kExitTimeout,
                      "not connected after " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) +
                          " s (" + phase + "); stopped",
                      "timeout");
  }
  // Whether the plan goes direct only because the proxy was set aside.
  bool directNow() const { return !plan->connectPlan.request.proxy && run.options.proxy; }

  boost::asio::awaitable<VpnStatus> send() {
    LoopDuration wait = timeoutSec ? LoopDuration(std::chrono::seconds(*timeoutSec)) : ownWait(*plan);
    // The wait never exceeds what is left: with a timeout of 60 s and 12 s already used, the
    // helper is followed for 48 s.
    wait = std::min(wait, left());
    if (wait <= LoopDuration::zero()) throw expired("before the next attempt");
    // The callbacks compare against this copy of the sent plan, not against the member, which a
    // later build replaces.
    const AutoPlanV1 sent = plan->autoPlan;
    WaitCallbacks callbacks;
    callbacks.onReply = [sent](const boost::json::value& answer) { checkPlanReply(answer, sent); };
    // Remembers the attempt that came up, since its event holds the lane, port and address that
    // the final report line names.
    callbacks.onStatus = [this, sent](const VpnStatus& s) {
      if (ofPlan(s, sent) && s.autoEvent->kind == "attemptEnd" && s.autoEvent->outcome == "connected")
        connectedEvent = s.autoEvent;
    };
    ExpiredFn waiting = [this] { return expired("waiting for the tunnel"); };
    co_return co_await connectAndWait(run, plan->connectPlan.request, wait, waiting, std::move(callbacks));
  }

  // A capacity refusal: the pause, then what the helper reached meanwhile or
  // a new plan. None when no retry applies or fits.
  boost::asio::awaitable<std::optional<VpnStatus>> retryAfter(const VpnStatus& status) {
    // An empty result means the caller must fail with the status it already has; a pause that
    // would use up the whole budget is not begun.
    auto decision = decide(run, status, plan->connectPlan);
    const auto* retry = std::get_if<RetryAfter>(&decision);
    if (!retry || !pauseFits(retry->wait)) co_return std::nullopt;
    run.note(retry->message);
    co_await rt::sleepFor(retry->wait);
    if (retry->demote) demote = retry->demote;
    // Copied before the pause so that a tunnel the helper brings up by itself can be recognised as
    // belonging to the plan already sent.
    const std::string running = plan->autoPlan.planId;
    OursFn ours = [running](const VpnStatus& s) {
      return s.autoEvent && s.autoEvent->envelope.planId == running;
    };
    ExpiredFn waiting = [this] { return expired("waiting for the tunnel"); };
    auto after = co_await engineAfterPause(run, left(), waiting, ours);
    if (after) co_return after;
    if (left() < std::chrono::microseconds(1)) throw expired("before the next attempt");
    // directNow() looks at the old plan here, before the assignment, so a run that has set the
    // proxy aside stays direct.
    plan = co_await build(directNow(), plannedMtu);
    run.note(plan->connectPlan.summaryLine());
    co_return co_await send();
  }

  // Used after the MTU reconnect, where a refusal may still be retried but no switch from proxy to
  // direct is made.
  boost::asio::awaitable<VpnStatus> untilConnected(VpnStatus status) {
    while (status.state != VpnState::connected) {
      auto next = co_await retryAfter(status);
      if (!next) throw failureFor(run.deps(), status, plan->connectPlan);
      status = std::move(*next);
    }
    co_return status;
  }

  // The ofPlan() test comes first because it also proves that the event exists before it is
  // dereferenced. A busy server is left out, so that case goes to the paused retry instead of a
  // direct attempt.
  bool exhaustedThroughProxy(const VpnStatus& status) const {
    if (!plan->connectPlan.request.proxy || !plan->directAllowed || !ofPlan(status, plan->autoPlan))
      return false;
    const auto& e = *status.autoEvent;
    return e.kind == "planEnded" && e.outcome == "exhausted" && errorCodeOf(status) != "server_busy";
  }

  // The account scope of the user and the journal's cursor, kept between runs.
  boost::asio::awaitable<void> keepState() {
    std::optional<std::string> scope;
    try {
      boost::json::object params{{"username", run.credentials.user}};
      auto answer = co_await run.link->call("accountScope", std::move(params));
      scope = AutoScopeReply::parse(answer);
    } catch (const std::exception&) {
    }
    // Without a scope the stored state cannot be matched to a user, so the file stays as it was
    // and the connect goes on.
    if (!scope) co_return;
    auto state = CliAutoState::decode(run.deps().readState(kAutoStateFile))
                     .afterLogin(*scope, plan->account ? plan->account->speedPolicy : std::nullopt);
    auto cursor = co_await readJournal(run.link, state.cursor);
    run.deps().writeState(kAutoStateFile, state.withCursor(std::move(cursor)).encode());
  }

  boost::asio::awaitable<int> go() {
    // The user's --timeout runs from the start of the command, a password
    // prompt included: the first budget is taken from the run's stopwatch.
    if (timeoutSec) {
      budget = std::chrono::seconds(*timeoutSec);
      watch = run.started;
      if (left() <= LoopDuration::zero()) throw expired("before the next attempt");
    }
    plan = co_await build();
    startBudget();
    // startBudget() has just reset the stopwatch, which would give the planning time back. With a
    // timeout of 60 s and 8 s spent so far, this leaves 52 s.
    if (timeoutSec) watch = run.started;
    co_await keepState();
    run.note(plan->connectPlan.summaryLine());

    // Without waiting, the command ends once the helper has accepted the plan; the report says
    // connecting, and sessionUp() is not called.
    if (!run.ctx.args.flag("wait")) {
      auto answer = co_await run.link->call("connect", plan->connectPlan.request.toMap());
      checkPlanReply(answer, plan->autoPlan);
      VpnStatus connecting;
      connecting.state = VpnState::connecting;
      report(run, plan->connectPlan, connecting, std::nullopt);
      co_return kExitOk;
    }

    VpnStatus status = co_await send();
    // Allows one direct plan per run; a later exhausted plan falls through to retryAfter().
    bool directTried = false;
    while (status.state != VpnState::connected) {
      if (!directTried && exhaustedThroughProxy(status)) {
        run.note("Nothing answered through the proxy; trying directly…");
        plan = co_await build(true);
        run.note(plan->connectPlan.summaryLine());
        status = co_await send();
        directTried = true;
        continue;
      }
      auto next = co_await retryAfter(status);
      if (!next) throw failureFor(run.deps(), status, plan->connectPlan);
      status = std::move(*next);
    }
    sessionUp(run, status);

    std::optional<int> mtu;
    if (run.ctx.args.flag("mtu-test")) {
      co_await rt::sleepFor(std::chrono::seconds(1));
      if (run.deps().mtuTest) mtu = (co_await run.deps().mtuTest(run.link)).mtu;
      const int stageMtu = plan->autoPlan.stages.front().profile.mtu;
      // The difference must exceed the margin: for a stage of 1400, a measured 1360 keeps the
      // session and 1359 reconnects. A larger measured value changes nothing.
      if (mtu && *mtu < stageMtu && stageMtu - *mtu > kPlanMtuMargin) {
        run.note("Path MTU is " + std::to_string(*mtu) + " (tunnel " + std::to_string(stageMtu) +
                 "); reconnecting with it…");
        co_await run.link->call("disconnect");
        plannedMtu = mtu;
        plan = co_await build(directNow(), plannedMtu);
        // The reconnect has a budget of its own, counted from here.
        startBudget();
        // The line names the lane of the session that is up now.
        connectedEvent.reset();
        auto sent = co_await send();
        status = co_await untilConnected(std::move(sent));
        sessionUp(run, status);
      }
    }
    report(run, plan->connectPlan, status, mtu,
           planConnectedLine(status, connectedEvent, plan->connectPlan.request.primary));
    co_return kExitOk;
  }
};

}  // namespace

boost::asio::awaitable<int> runAutoPlan(ConnectRun& run, AutoCapsV1 planCaps, std::optional<int> timeoutSec) {
  // The road lives in this frame until go() ends, which keeps the `this` held by its callbacks
  // valid.
  AutoRoad road{run, std::move(planCaps), timeoutSec};
  co_return co_await road.go();
}

}  // namespace qb::cli

/*
 * Gives the plan run a walk whose answers come from a script shared with the test. Each call takes
 * the next function off the script's queue, or a fallback once it is empty, records what was asked
 * and runs the function on the walk's Env. The Env refers to the run, the prepared data and the
 * host, so answers change the same objects that the plan run uses. A scripted connect and an
 * unscripted single attempt share one path, which numbers the attempt, reports its start, runs the
 * engine's attempt and reports its end unless it was cancelled.
 */
#include "helper/testing/scripted_plan_walk.hpp"

#include <chrono>
#include <utility>

#include "helper/engine/attempt/attempt.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper::testing {

namespace asio = boost::asio;

namespace {

class ScriptedPlanWalk final : public PlanWalk {
 public:
  ScriptedPlanWalk(std::shared_ptr<PlanWalkScript> script, PlanWalkScript::Env env)
      : _script(std::move(script)), _env(std::move(env)) {}

  asio::awaitable<WalkAnswer> walk(bool replay) override {
    _script->replays.push_back(replay);
    _env.replay = replay;
    PlanWalkScript::Walk next = _script->otherwise ? _script->otherwise : PlanWalkScript::fail();
    if (!_script->walks.empty()) {
      next = std::move(_script->walks.front());
      _script->walks.pop_front();
    }
    // `next` stays alive in this frame until the answer is done: the ready-made walks are lambda
    // coroutines that read their captures from the closure inside it, also after they resume.
    auto walking = next(_env);
    WalkAnswer answer = co_await std::move(walking);
    _script->prepared = _env.prepared;
    co_return answer;
  }

  asio::awaitable<AttemptResult> attempt(std::shared_ptr<PlanStep> step, std::int64_t windowMs) override {
    // Recorded before `step` is moved on below. The script shares the object, so a test also sees
    // what the attempt writes into it later, such as its id.
    _script->attemptSteps.push_back(step);
    _script->attemptWindows.push_back(windowMs);
    PlanWalkScript::Attempt next = &PlanWalkScript::realAttempt;
    if (!_script->attempts.empty()) {
      next = std::move(_script->attempts.front());
      _script->attempts.pop_front();
    }
    auto trying = next(_env, std::move(step), windowMs);
    co_return co_await std::move(trying);
  }

 private:
  std::shared_ptr<PlanWalkScript> _script;
  PlanWalkScript::Env _env;
};

}  // namespace

PlanWalkFactory PlanWalkScript::factory() {
  // Needs the script to be owned by a shared_ptr, else this throws. The returned function keeps
  // the script alive, and all walks it makes draw on the same queues.
  std::shared_ptr<PlanWalkScript> self = shared_from_this();
  return [self](EngineContext& ctx, std::shared_ptr<Session> session, PlanRun& run, PlanPrepared& prepared,
                PlanHostOps& host) -> std::unique_ptr<PlanWalk> {
    return std::make_unique<ScriptedPlanWalk>(self, Env{ctx, std::move(session), run, prepared, host, false});
  };
}

asio::awaitable<AttemptResult> PlanWalkScript::realAttempt(Env& env, std::shared_ptr<PlanStep> step,
                                                           std::int64_t windowMs) {
  env.run.attemptSeq += 1;
  // With attemptSeq at 2 before the call, this attempt becomes "a3".
  step->attemptId = "a" + std::to_string(env.run.attemptSeq);
  env.session->planStep.lane = step->lane;
  env.session->planStep.applied = step->applied;
  PlanEventArgs start;
  start.stage = &step->stage;
  start.attempt = &step->attempt;
  start.attemptId = step->attemptId;
  env.host.planEvent(*env.session, "attemptStart", start);
  const AutoTargetV1& target = step->attempt.target;
  ReconnectEndpoint endpoint{target.serverId, target.dial.value_or(""), target.tlsName.value_or(""),
                             step->attempt.port.value_or(443), false};
  AttemptOptions options;
  options.addresses = env.prepared.resolved;
  PlanPrepared& prepared = env.prepared;
  options.noteRoute = [&prepared](const PhysicalRoute& route) { prepared.route = route; };
  options.step = step;
  auto trying = qb::helper::attempt(env.ctx, env.session, endpoint, env.prepared.allowed,
                                    std::chrono::milliseconds(windowMs), std::move(options));
  AttemptResult result = co_await std::move(trying);
  // A cancelled attempt sends no "attemptEnd" and leaves sessionInfo as it was, even if it
  // connected just as the session was cancelled.
  if (env.session->cancelled() || result.outcome == Outcome::cancelled) co_return result;
  step->sessionInfo = result.info;
  const std::string outcome = result.outcome == Outcome::connected  ? "connected"
                              : result.outcome == Outcome::rejected ? "terminal"
                                                                    : "failed";
  PlanEventArgs end = start;
  end.outcome = outcome;
  end.errorCode = result.code;
  env.host.planEvent(*env.session, "attemptEnd", std::move(end));
  co_return result;
}

PlanWalkScript::Walk PlanWalkScript::connect(std::size_t stage, std::size_t target) {
  return [stage, target](Env& env) -> asio::awaitable<WalkAnswer> {
    const AutoStageV1& s = env.run.plan.stages.at(stage);
    auto step = std::make_shared<PlanStep>();
    step->stage = s;
    step->lane = s.lane;
    step->attempt.target = s.targets.at(target);
    // A target without ports leaves the port unset, and realAttempt then dials 443.
    if (!step->attempt.target.ports.empty()) step->attempt.port = step->attempt.target.ports.front();
    step->port = step->attempt.port;
    const std::int64_t now = env.ctx.deps.monoMs();
    // From now = 5'000 the window ends at 25'000, the same 20 s that realAttempt gets below.
    step->windowEndMs = now + 20'000;
    step->stageEndMs = now + s.budgetMs;
    auto trying = realAttempt(env, step, 20'000);
    AttemptResult result = co_await std::move(trying);
    if (result.outcome == Outcome::connected) co_return WalkAnswer{step, std::nullopt};
    if (result.outcome == Outcome::cancelled) co_return WalkAnswer{};
    co_return WalkAnswer{nullptr, std::move(result)};
  };
}

PlanWalkScript::Walk PlanWalkScript::fail(std::string code, std::string message) {
  return [code, message](Env& env) -> asio::awaitable<WalkAnswer> {
    AttemptResult result = AttemptResult::failed(code, message);
    if (!env.replay) {
      PlanEventArgs ended;
      ended.outcome = "exhausted";
      ended.errorCode = code;
      env.host.planEvent(*env.session, "planEnded", std::move(ended));
    }
    co_return WalkAnswer{nullptr, std::move(result)};
  };
}

PlanWalkScript::Walk PlanWalkScript::hang() {
  return [](Env& env) -> asio::awaitable<WalkAnswer> {
    for (;;) {
      // Asked before the first sleep, so a run that is already replaced ends without waiting;
      // after that it is asked about once a second.
      const bool stop = co_await env.host.superseded(env.session);
      if (stop) co_return WalkAnswer{};
      co_await env.session->sleep(std::chrono::seconds(1));
    }
  };
}

PlanWalkScript::Attempt PlanWalkScript::answer(AttemptResult result) {
  return [result](Env&, std::shared_ptr<PlanStep>, std::int64_t) -> asio::awaitable<AttemptResult> {
    co_return result;
  };
}

}  // namespace qb::helper::testing

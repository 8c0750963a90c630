#pragma once

// A plan walk for tests of the plan run: each walk answers from a script the
// test fills in. A scripted connect goes through the engine's real
// connection attempt, so the host carries the session that the harness
// checks; everything else is answered as told. Install it with `factory()`
// as the deps' `planWalk`.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/engine/engine_deps.hpp"
#include "helper/engine/plan/plan_walk.hpp"

namespace qb::helper::testing {

class PlanWalkScript : public std::enable_shared_from_this<PlanWalkScript> {
 public:
  // What a scripted walk or attempt works with.
  struct Env {
    EngineContext& ctx;
    std::shared_ptr<Session> session;
    PlanRun& run;
    PlanPrepared& prepared;
    PlanHostOps& host;
    bool replay = false;
  };
  using Walk = std::function<boost::asio::awaitable<WalkAnswer>(Env& env)>;
  using Attempt = std::function<boost::asio::awaitable<AttemptResult>(
      Env& env, std::shared_ptr<PlanStep> step, std::int64_t windowMs)>;

  // The answers of the walks, in order; once used up, `otherwise` (default:
  // a failure with "server_unreachable").
  std::deque<Walk> walks;
  Walk otherwise;
  // The answers of the single attempts (the re-attempt after a loss), in
  // order; once used up, the real attempt of the step's target.
  std::deque<Attempt> attempts;

  // What was asked: the replay flag of each walk, the step and window of
  // each single attempt.
  std::vector<bool> replays;
  std::vector<std::shared_ptr<PlanStep>> attemptSteps;
  std::vector<std::int64_t> attemptWindows;
  // What the run prepared, as the last walk made saw it.
  std::optional<PlanPrepared> prepared;

  PlanWalkFactory factory();

  // Ready-made walks and attempts.
  // Attempt `target` of stage `stage` (its first port) with the real
  // attempt: the connected step, else the attempt's result.
  static Walk connect(std::size_t stage = 0, std::size_t target = 0);
  // Nothing connected: a failed result (with "planEnded" "exhausted" when
  // not a replay, as the walk sends it).
  static Walk fail(std::string code = "server_unreachable", std::string message = "no route");
  // Waits until the run is replaced or stopped.
  static Walk hang();
  static Attempt answer(AttemptResult result);

  // The real attempt of `step`'s target, with its events.
  static boost::asio::awaitable<AttemptResult> realAttempt(Env& env, std::shared_ptr<PlanStep> step,
                                                           std::int64_t windowMs);
};

}  // namespace qb::helper::testing

#include "helper/engine/plan/plan_walk.hpp"

namespace qb::helper {

namespace {

// Stands in until the stage walk is built: no stage runs.
class NoStageWalk final : public PlanWalk {
 public:
  boost::asio::awaitable<WalkAnswer> walk(bool) override {
    co_return WalkAnswer{nullptr, AttemptResult::failed("server_unreachable", "no stage of the plan could run")};
  }
  boost::asio::awaitable<AttemptResult> attempt(std::shared_ptr<PlanStep>, std::int64_t) override {
    co_return AttemptResult::failed("server_unreachable", "no stage of the plan could run");
  }
};

}  // namespace

std::unique_ptr<PlanWalk> makePlanWalk(EngineContext&, std::shared_ptr<Session>, PlanRun&, PlanPrepared&,
                                       PlanHostOps&) {
  return std::make_unique<NoStageWalk>();
}

}  // namespace qb::helper

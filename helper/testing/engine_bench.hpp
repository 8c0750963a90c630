#pragma once

// One session's world on the manual clock: the engine's components around
// state-holding fakes, without the engine itself, for tests of one part of
// a run (an attempt, the direct R-UDP try, the CDN bridge handoff).

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "helper/engine/attempt/engine_handoff.hpp"
#include "helper/engine/engine_context.hpp"
#include "helper/engine/session/plan_step.hpp"
#include "helper/engine/session/session.hpp"
#include "helper/testing/engine_parts.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper::testing {

class EngineBench : public EngineFakes {
 public:
  explicit EngineBench(ConnectRequest request) {
    deps = fakeDeps(io.get_executor());
    parts = std::make_unique<EngineContextParts>(deps, "epoch", deps.monoMs);
    session = makeSession(std::move(request));
  }
  virtual ~EngineBench() = default;
  EngineBench(const EngineBench&) = delete;
  EngineBench& operator=(const EngineBench&) = delete;

  std::shared_ptr<Session> makeSession(ConnectRequest request, std::optional<int> transports = std::nullopt,
                                       bool tcpOnly = false) {
    VirtualMacPolicy mac([] { return std::string("0123456789abcdef-install-id"); },
                         [this] {
                           ++randomMacs;
                           return Mac{0x02, 0, 0, 0, 0, static_cast<std::uint8_t>(randomMacs)};
                         });
    return std::make_shared<Session>(std::move(request), tcpOnly, transports, std::move(mac),
                                     AutoIntent{"epoch", 1});
  }

  // The engine's own direct R-UDP and CDN bridge handoff instead of the base
  // that answers neither is possible.
  void useEngineHandoff() { parts->attempts.handoff = std::make_shared<EngineAttemptHandoff>(parts->ctx); }

  std::int64_t mono() const { return rt::Clock::monoMs(); }

  // A plan step whose window and stage end `windowMs` and `stageMs` from now.
  std::shared_ptr<PlanStep> step(std::int64_t windowMs, std::int64_t stageMs,
                                 AutoLane lane = AutoLane::tcpPrimary) const {
    auto s = std::make_shared<PlanStep>();
    s->lane = lane;
    s->port = 443;
    s->windowEndMs = mono() + windowMs;
    s->stageEndMs = mono() + stageMs;
    return s;
  }

  // The clock and the fakes come from EngineFakes.
  EngineDeps deps;
  std::unique_ptr<EngineContextParts> parts;
  std::shared_ptr<Session> session;
  int randomMacs = 0;
  // Last, so that it goes first: coroutines parked on it end while the
  // components they refer to are still there.
  boost::asio::io_context io;
};

}  // namespace qb::helper::testing

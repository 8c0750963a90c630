#pragma once

// Small Automatic plans for the plan host's tests, valid for the strict
// plan parser.

#include <cstdint>
#include <string>
#include <vector>

#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper::testing {

inline constexpr const char* kTestPlanId = "0f8fad5b-d9cb-469f-a165-70867728950e";

inline bool planLaneHasPorts(AutoLane lane) {
  return lane == AutoLane::tcpPrimary || lane == AutoLane::tcpOtherPorts || lane == AutoLane::restrictedRudp;
}

// A target of `server` dialled at `dial` (its TLS name too); a CDN target
// has neither.
inline AutoTargetV1 testPlanTarget(std::string server, std::string dial,
                                   AutoLane lane = AutoLane::tcpPrimary) {
  AutoTargetV1 t;
  t.serverId = std::move(server);
  if (lane == AutoLane::cdnWss) return t;
  t.dial = dial;
  t.tlsName = dial;
  if (planLaneHasPorts(lane)) t.ports = {443};
  return t;
}

// A target of `server` whose dial name and TLS name differ, so that a test
// sees which one a step used; no ports: the lane's own.
inline AutoTargetV1 testPlanServerTarget(std::string server, std::vector<int> ports = {}) {
  AutoTargetV1 t;
  t.dial = "dial-" + server + ".example.net";
  t.tlsName = server + ".example.net";
  t.serverId = std::move(server);
  t.ports = std::move(ports);
  return t;
}

inline AutoStageV1 testPlanStage(std::string id, AutoLane lane, std::vector<AutoTargetV1> targets,
                                 std::int64_t budgetMs = 10'000) {
  AutoStageV1 s;
  s.stageId = std::move(id);
  s.lane = lane;
  s.budgetMs = budgetMs;
  s.profile = AutoStageProfile{1, false, false, false, 1400, false, 1};
  s.targets = std::move(targets);
  return s;
}

// A stage on `lane` with one target of `server`.
inline AutoStageV1 testPlanStageOn(AutoLane lane, std::string server = "buc-1",
                                   std::string dial = "buc-1.quillbarrow.net") {
  return testPlanStage(std::string(wireName(lane)), lane,
                       {testPlanTarget(std::move(server), std::move(dial), lane)});
}

// A plan of `stages`, valid from `issuedAgoMs` before now until
// `expiresInMs` after it.
inline AutoPlanV1 testPlanOf(std::vector<AutoStageV1> stages, std::int64_t issuedAgoMs = 1000,
                             std::int64_t expiresInMs = 600'000, std::int64_t minEngineBuild = 102) {
  AutoPlanV1 p;
  p.policyRevision = 1;
  p.planId = kTestPlanId;
  const std::int64_t now = rt::Clock::wallMs();
  p.issuedAtMs = now - issuedAgoMs;
  p.expiresAtMs = now + expiresInMs;
  p.directoryRev = "rev-1";
  p.minEngineBuild = minEngineBuild;
  p.stages = std::move(stages);
  p.deadlineMs = p.budgetTotalMs();
  return p.validate();
}

// A request that carries `plan`.
inline ConnectRequest testPlanRequest(AutoPlanV1 plan, bool killSwitch = false) {
  ConnectRequest r;
  r.primary.id = "buc-1";
  r.primary.host = "buc-1.quillbarrow.net";
  r.primary.port = 443;
  r.fallback = r.primary;
  r.username = "alice";
  r.password = "correct horse";
  r.killSwitch = killSwitch;
  r.autoPlan = std::move(plan);
  return r;
}

}  // namespace qb::helper::testing

/*
 * Builds the data that plan and connection tests start from. A ServerSpec becomes a
 * DirectoryServer, a list of specs becomes a ServerDirectory, and inputFor joins a directory with
 * lane capabilities under a fixed clock and plan id, so that results can be repeated. On the way
 * out, planOf checks a finished build and stageOf finds one lane in its plan.
 */
#pragma once

// Small directories, capabilities and inputs for the plan builder's tests.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "qb_core/auto/auto_policy.hpp"

namespace qb::testing {

inline constexpr const char* kPlanId = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline constexpr std::int64_t kNowMs = 1'700'000'000'000;

inline ServerEndpoint ipEndpoint(std::string id, std::string dial, std::string tlsName) {
  return {std::move(id), std::move(dial), std::move(tlsName), EndpointKind::directIp};
}
// The dialled name doubles as the TLS name, and it is copied before dial is moved from.
inline ServerEndpoint nameEndpoint(std::string id, std::string dial) {
  std::string tls = dial;
  return {std::move(id), std::move(dial), std::move(tls), EndpointKind::directName};
}
inline ServerEndpoint relayEndpoint(std::string id, std::string dial) {
  std::string tls = dial;
  return {std::move(id), std::move(dial), std::move(tls), EndpointKind::relay};
}

// The defaults let a test name just an id and its endpoints.
struct ServerSpec {
  std::string id;
  std::vector<ServerEndpoint> endpoints;
  std::vector<int> ports = {443};
  std::vector<int> rudpPorts = {};
  bool cdn = false;
};

// Label and TLS name are derived from the id: "x" gives "Label x" and "x.vpn.test". Other tests
// compare against these texts.
inline DirectoryServer directoryServer(const ServerSpec& spec) {
  DirectoryServer s;
  s.id = spec.id;
  s.label = "Label " + spec.id;
  s.tlsName = spec.id + ".vpn.test";
  s.ports = spec.ports;
  s.endpoints = spec.endpoints;
  s.rudpPorts = spec.rudpPorts;
  if (spec.cdn)
    s.cdnEndpoints.push_back(CdnEndpoint{spec.id, s.tlsName, {"cdn.vpn.test"}, {443}, "/lane", {}});
  return s;
}

// A server with one address and one name endpoint of its own.
inline ServerSpec simpleServer(const std::string& id, std::vector<int> ports = {443}) {
  return ServerSpec{id, {nameEndpoint(id, id + ".vpn.test")}, std::move(ports)};
}

inline ServerDirectory directoryOf(const std::vector<ServerSpec>& specs, std::string rev = "rev-1") {
  std::vector<DirectoryServer> servers;
  for (const auto& s : specs) servers.push_back(directoryServer(s));
  return ServerDirectory::of(std::move(rev), ServerDirectory::Time{}, std::move(servers));
}

// Lanes that are not listed keep the default state of AutoCapsV1.
inline AutoCapsV1 capsFor(std::initializer_list<AutoLane> lanes) {
  AutoCapsV1 caps;
  for (AutoLane lane : lanes) caps.lanes[lane].supported = true;
  return caps;
}

// The lanes are listed by hand, so one added to AutoLane has to be added here too.
inline AutoCapsV1 allLanes() {
  return capsFor({AutoLane::tcpPrimary, AutoLane::tcpOtherPorts, AutoLane::restrictedRudp,
                  AutoLane::restrictedDns, AutoLane::restrictedIcmp, AutoLane::cdnWss});
}

inline AutoPolicyInput inputFor(ServerDirectory directory, AutoCapsV1 caps = allLanes()) {
  return AutoPolicyInput{
      .directory = std::move(directory), .caps = std::move(caps), .nowMs = kNowMs, .planId = kPlanId};
}

// The build's plan, which must read back unchanged through the strict
// parser that the helper runs.
inline AutoPlanV1 planOf(const AutoPlanBuild& build) {
  // ADD_FAILURE records the failure without leaving the function, since the fatal gtest assertions
  // need a void return type. The caller goes on with a default plan.
  if (!build.plan) {
    ADD_FAILURE() << "no plan: " << build.toString();
    return {};
  }
  AutoPlanV1 back;
  EXPECT_NO_THROW(back = AutoPlanV1::fromMap(build.plan->toMap())) << build.toString();
  EXPECT_EQ(back, *build.plan);
  return *build.plan;
}

// Returns the first stage of that lane, or null. The pointer leads into plan, so the plan must be
// kept in a variable that outlives it.
inline const AutoStageV1* stageOf(const AutoPlanV1& plan, AutoLane lane) {
  for (const auto& s : plan.stages)
    if (s.lane == lane) return &s;
  return nullptr;
}

}  // namespace qb::testing

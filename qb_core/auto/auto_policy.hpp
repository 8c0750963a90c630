#pragma once

// The Automatic plan builder: from the server directory, the helper's
// capabilities, the endpoint ranking and the wanted profile, one ordered,
// time-budgeted plan. Pure: the time, the plan id and everything else arrive
// in the input, the same input always gives the same plan, and every outcome,
// refusals included, is a value.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/ranking/candidate.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb {

// The proxy situation of a connect.
enum class AutoProxyRule { none, allowDirect, strict };

enum class AutoPlanFailure { invalidInput, noStages, notEncodable };
inline constexpr std::string_view kAutoPlanFailureNames[] = {"invalidInput", "noStages", "notEncodable"};

enum class AutoPolicyInputDefect {
  planId,
  policyRevision,
  directoryRev,
  nowMs,
  mtu,
  tcpProfile,
  onlyServerId
};
inline constexpr std::string_view kAutoPolicyInputDefectNames[] = {
    "planId", "policyRevision", "directoryRev", "nowMs", "mtu", "tcpProfile", "onlyServerId"};

enum class AutoStageSkipReason { unsupported, proxy, noPorts, noTargets };
inline constexpr std::string_view kAutoStageSkipReasonNames[] = {"unsupported", "proxy", "noPorts",
                                                                 "noTargets"};

std::string_view name(AutoPlanFailure failure) noexcept;
std::string_view name(AutoPolicyInputDefect defect) noexcept;
std::string_view name(AutoStageSkipReason reason) noexcept;

// A lane left out of the plan, and why.
struct AutoStageSkip {
  AutoLane lane = AutoLane::tcpPrimary;
  AutoStageSkipReason reason = AutoStageSkipReason::unsupported;

  // "AutoStageSkip(tcp.primary, unsupported)"
  std::string toString() const;
  bool operator==(const AutoStageSkip&) const = default;
};

// The profile of a stage that has no wish of its own (CDN) and the base of
// every input check.
inline constexpr AutoStageProfile kDefaultStageProfile{.count = 8,
                                                       .half = true,
                                                       .udpAccel = false,
                                                       .qos = false,
                                                       .mtu = 1400,
                                                       .compression = false,
                                                       .intervalSec = 1};

struct AutoPolicyInput {
  ServerDirectory directory;
  AutoCapsV1 caps{};
  AutoProxyRule proxy = AutoProxyRule::none;
  // Best first; only each candidate's endpoint server id and dial are read.
  std::vector<Candidate> ranked{};
  // Preferred TCP ports, most preferred first.
  std::vector<int> ports{};
  AutoStageProfile tcpProfile = kDefaultStageProfile;
  // Restricted lanes on which UDP acceleration is wanted.
  std::set<AutoLane> restrictedUdpAccel{};
  int mtu = 1400;  // 576..1500
  std::optional<std::string> onlyServerId{};
  std::int64_t nowMs = 0;  // ms since the Unix epoch
  std::string planId{};    // a version-4 UUID text
  std::int64_t policyRevision = 1;
};

struct AutoPlanBuild {
  std::optional<AutoPlanV1> plan;
  std::optional<AutoPlanFailure> failure;
  std::optional<AutoPolicyInputDefect> defect;  // with invalidInput
  std::optional<std::string> message;           // with notEncodable
  std::vector<AutoStageSkip> skipped;           // in lane order
  bool directAllowed = false;
  int droppedServers = 0;
  int droppedAddresses = 0;
  int droppedPorts = 0;

  // "AutoPlanBuild(<plan>, skipped [...])" or
  // "AutoPlanBuild(noStages, skipped [...])"; logged when no plan results.
  std::string toString() const;
  bool operator==(const AutoPlanBuild&) const = default;
};

// Never throws.
AutoPlanBuild buildAutoPlan(const AutoPolicyInput& input);

// A version-4 UUID text from 16 random bytes.
std::string newAutoPlanId(RandomSource& random);

// The listed (count, half) choice nearest the wish; none when the list offers
// nothing usable.
std::optional<AutoCountCandidate> autoListedPair(const std::vector<AutoCountCandidate>& list, int count,
                                                 bool half, std::optional<int> maximum);

// The MTU capped by the lane's R-UDP bulk ceiling (1383 for R-UDP, 1341 for
// DNS, 1363 for ICMP); other lanes keep it.
int autoRudpLaneMtu(AutoLane lane, int mtu) noexcept;

}  // namespace qb

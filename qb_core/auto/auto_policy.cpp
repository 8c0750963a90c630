/*
 * Builds the plan in one pass over the lanes, after checking the input by running a probe plan
 * through the strict reader. The directory becomes sorted nodes, the nodes are grouped by what
 * they can serve, and each lane then draws targets, a budget and a profile from its group or is
 * recorded as skipped with a reason. The groups hold pointers into the node list, so that list
 * must be final before they are filled. The finished plan goes through the same reader once more
 * before it is returned.
 */
#include "qb_core/auto/auto_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "qb_core/auto/auto_plan_nodes.hpp"
#include "qb_core/mtu/mtu_policy.hpp"

namespace qb {
namespace {

using namespace autoplan;

// Indexed by the lane's enum value in budgetOf, so the entries must follow the order of AutoLane.
constexpr std::int64_t kBaseBudgetMs[] = {15'000, 20'000, 12'000, 12'000, 10'000, 35'000};
constexpr std::int64_t kRudpBudgetPerPortMs = 2'500;
// Equals the largest budget a stage may have, so a raised budget stays within the stage's range.
constexpr std::int64_t kMaxRaisedBudgetMs = 3'600'000;
constexpr std::int64_t kDeadlineSlackMs = 5'000;
constexpr std::int64_t kPlanLifetimeMs = 86'400'000;

int udpSeedMtu() noexcept { return MtuPolicy::seedMtu(MtuPolicy::kDefaultPathMtu); }

// The round trip through the map applies the parser's own ranges, so they are not repeated here.
bool validProfile(const AutoStageProfile& p) { return AutoStageProfile::tryParse(p.toMap()).has_value(); }

AutoStageProfile withMtu(AutoStageProfile p, int mtu) {
  p.mtu = mtu;
  return p;
}

// Serves both the probe plan and the real one, so the input check sees the same header fields that
// the final plan will carry.
AutoPlanV1 assemble(const AutoPolicyInput& input, std::vector<AutoStageV1> stages, bool uncalibrated) {
  AutoPlanV1 plan;
  plan.policyRevision = input.policyRevision;
  plan.planId = input.planId;
  plan.issuedAtMs = input.nowMs;
  // Saturated: a time this far out fails the reader as it should, and does
  // not wrap round into a valid one.
  plan.expiresAtMs = input.nowMs > std::numeric_limits<std::int64_t>::max() - kPlanLifetimeMs
                         ? std::numeric_limits<std::int64_t>::max()
                         : input.nowMs + kPlanLifetimeMs;
  plan.directoryRev = input.directory.rev();
  plan.minEngineBuild = 0;
  std::int64_t total = 0;
  for (const auto& s : stages) total += s.budgetMs;
  // Stages of 15,000 and 20,000 ms give a deadline of 40,000 ms.
  plan.deadlineMs = total + kDeadlineSlackMs;
  plan.uncalibrated = uncalibrated;
  plan.stages = std::move(stages);
  return plan;
}

// The order of the checks assigns the blame. The MTU is tried first on the default profile, so a
// failure in the second check lies in the TCP profile itself; that profile's own mtu is
// overwritten and never judged.
std::optional<AutoPolicyInputDefect> inputDefect(const AutoPolicyInput& input) {
  if (!validProfile(withMtu(kDefaultStageProfile, input.mtu))) return AutoPolicyInputDefect::mtu;
  if (!validProfile(withMtu(input.tcpProfile, input.mtu))) return AutoPolicyInputDefect::tcpProfile;
  AutoTargetV1 probe{"probe", "probe", "probe", {443}};
  auto refusal = refusalOf(assemble(input, {probeStage(AutoLane::tcpPrimary, probe)}, false));
  if (!refusal) return std::nullopt;
  const std::string& path = refusal->path();
  if (path == "planId") return AutoPolicyInputDefect::planId;
  if (path == "policyRevision") return AutoPolicyInputDefect::policyRevision;
  if (path == "directoryRev") return AutoPolicyInputDefect::directoryRev;
  // The probe target is fixed and the other input fields are ruled out above, which leaves the
  // issue and expiry times, both derived from nowMs.
  return AutoPolicyInputDefect::nowMs;
}

struct Budget {
  std::int64_t ms = 0;
  bool raised = false;
};

// Needs the final target list, because the R-UDP budget grows with the ports in it: four targets
// of three ports make 12 ports and 30,000 ms. A lane minimum counts as a raise only when it is
// strictly larger; 4,000,000 ms is cut to 3,600,000 and still marks the plan uncalibrated.
Budget budgetOf(AutoLane lane, const AutoLaneCaps& caps, const std::vector<AutoTargetV1>& targets) {
  Budget b{kBaseBudgetMs[static_cast<int>(lane)], false};
  if (lane == AutoLane::restrictedRudp) {
    std::int64_t ports = 0;
    for (const auto& t : targets) ports += static_cast<std::int64_t>(t.ports.size());
    b.ms = std::max(b.ms, kRudpBudgetPerPortMs * ports);
  }
  if (caps.minBudgetMs && *caps.minBudgetMs > b.ms)
    b = {std::min(*caps.minBudgetMs, kMaxRaisedBudgetMs), true};
  return b;
}

AutoStageProfile profileOf(AutoLane lane, const AutoPolicyInput& input, const AutoLaneCaps& caps) {
  const bool direct = input.proxy == AutoProxyRule::none;
  if (isTcp(lane) || lane == AutoLane::cdnWss) {
    const AutoStageProfile& base = isTcp(lane) ? input.tcpProfile : kDefaultStageProfile;
    std::optional<int> maximum;
    // A maximum below 1 is treated as no limit, since applying it would leave the stage without a
    // connection.
    if (caps.maxConnections && *caps.maxConnections >= 1) maximum = caps.maxConnections;
    int count = maximum ? std::min(base.count, *maximum) : base.count;
    // When the list offers nothing usable, the capped count is kept but half duplex is given up.
    AutoCountCandidate pair =
        autoListedPair(caps.candidates, count, base.half, maximum).value_or(AutoCountCandidate{count, false});
    AutoStageProfile p;
    p.count = pair.count;
    p.half = pair.half;
    // Acceleration needs the wish, the lane's capability and a connect without a proxy. The MTU
    // drops to the UDP seed only if all three hold.
    p.udpAccel = base.udpAccel && caps.udpAccel == true && direct;
    p.qos = base.qos && caps.qos == true;
    p.mtu = p.udpAccel ? std::min(input.mtu, udpSeedMtu()) : input.mtu;
    p.compression = false;
    p.intervalSec = base.intervalSec;
    return p;
  }
  bool udpAccel = input.restrictedUdpAccel.contains(lane) && caps.udpAccel == true && direct;
  // Both caps can apply, and the smaller wins: first the lane's bulk ceiling, then the UDP seed
  // when acceleration is on.
  int mtu = autoRudpLaneMtu(lane, input.mtu);
  if (udpAccel) mtu = std::min(mtu, udpSeedMtu());
  return AutoStageProfile{.count = 1,
                          .half = false,
                          .udpAccel = udpAccel,
                          .qos = false,
                          .mtu = mtu,
                          .compression = false,
                          .intervalSec = 1};
}

AutoPlanBuild refused(AutoPolicyInputDefect defect) {
  AutoPlanBuild b;
  b.failure = AutoPlanFailure::invalidInput;
  b.defect = defect;
  return b;
}

// The nodes a lane draws its targets from, with the ports each target carries.
struct LaneNodes {
  // The groups nest: tcp is the part of reachable that has TCP ports, and reachable is the part of
  // all that has addresses. The pointers belong to the node list in buildAutoPlan.
  std::vector<const Node*> reachable;
  std::vector<const Node*> tcp;
  // Runs parallel to tcp by index. No entry is empty, which targetsOf relies on when it takes or
  // erases the first port.
  std::vector<std::vector<int>> tcpOrderedPorts;  // per tcp node
  std::vector<const Node*> all;
};

// Ports come only from the lane's own group, so an empty result means that no server fits the
// lane. The selectors apply the caps.
StageTargets targetsOf(AutoLane lane, const LaneNodes& n, bool primaryPlanned) {
  std::vector<NodePorts> nodes;
  switch (lane) {
    case AutoLane::tcpPrimary:
      for (std::size_t i = 0; i < n.tcp.size() && i < kPrimaryNodes; ++i)
        nodes.push_back({n.tcp[i], {n.tcpOrderedPorts[i].front()}});
      return everyAddress(nodes);
    case AutoLane::tcpOtherPorts:
      for (std::size_t i = 0; i < n.tcp.size(); ++i) {
        std::vector<int> ports = n.tcpOrderedPorts[i];
        // The primary stage already tries this port on the same servers, so {443, 992, 5555}
        // becomes {992, 5555}. Without a primary stage the port stays in, or it would not be tried
        // at all. A server left with no ports is passed over by otherPorts.
        if (primaryPlanned && i < kPrimaryNodes) ports.erase(ports.begin());
        nodes.push_back({n.tcp[i], std::move(ports)});
      }
      return otherPorts(nodes);
    case AutoLane::restrictedRudp:
      for (const Node* node : n.reachable)
        if (!node->rudpPorts.empty()) nodes.push_back({node, node->rudpPorts});
      return oneAddress(nodes);
    case AutoLane::restrictedDns:
    case AutoLane::restrictedIcmp:
      for (const Node* node : n.reachable) nodes.push_back({node, {}});
      return oneAddress(nodes);
    case AutoLane::cdnWss: {
      std::vector<const Node*> cdn;
      // Draws on all nodes, since a server without a usable address can still be reached by id.
      for (const Node* node : n.all)
        if (node->hasCdn) cdn.push_back(node);
      return byId(cdn);
    }
  }
  return {};
}

}  // namespace

// The name tables are indexed by enum value, so a new enumerator needs its name at the same
// position.
std::string_view name(AutoPlanFailure failure) noexcept {
  return kAutoPlanFailureNames[static_cast<std::size_t>(failure)];
}
std::string_view name(AutoPolicyInputDefect defect) noexcept {
  return kAutoPolicyInputDefectNames[static_cast<std::size_t>(defect)];
}
std::string_view name(AutoStageSkipReason reason) noexcept {
  return kAutoStageSkipReasonNames[static_cast<std::size_t>(reason)];
}

std::string AutoStageSkip::toString() const {
  return "AutoStageSkip(" + std::string(wireName(lane)) + ", " + std::string(name(reason)) + ")";
}

std::string AutoPlanBuild::toString() const {
  std::string s = "AutoPlanBuild(";
  if (plan) {
    s += plan->toString();
  } else {
    if (failure) s += name(*failure);
    if (defect) s += " " + std::string(name(*defect));
    if (message) s += " " + *message;
  }
  s += ", skipped [";
  for (std::size_t i = 0; i < skipped.size(); ++i) s += (i ? ", " : "") + skipped[i].toString();
  return s + "])";
}

AutoPlanBuild buildAutoPlan(const AutoPolicyInput& input) {
  if (auto defect = inputDefect(input)) return refused(*defect);

  Dropped dropped;
  std::vector<Node> nodes = buildNodes(input, dropped);
  if (input.onlyServerId) {
    // Filtering must come before any pointer into nodes is taken, because erasing moves elements.
    // The drop counts from buildNodes still cover the whole directory, and a wanted server that
    // was dropped there is refused here as well.
    std::erase_if(nodes, [&](const Node& n) { return n.id != *input.onlyServerId; });
    if (nodes.empty()) return refused(AutoPolicyInputDefect::onlyServerId);
  }

  LaneNodes lanes;
  // No counter is passed: droppedPorts reports on the directory's ports, not on bad preferences.
  const std::vector<int> preferred = usablePorts(input.ports, nullptr);
  for (const Node& node : nodes) {
    lanes.all.push_back(&node);
    if (node.addresses.empty()) continue;
    lanes.reachable.push_back(&node);
    if (node.tcpPorts.empty()) continue;
    lanes.tcp.push_back(&node);
    lanes.tcpOrderedPorts.push_back(portsInOrder(node, preferred));
  }

  AutoPlanBuild out;
  std::vector<AutoStageV1> stages;
  bool primaryPlanned = false;
  bool anyTargets = false;
  bool uncalibrated = false;
  for (AutoLane lane : kAutoLanes) {
    const AutoLaneCaps& caps = input.caps.lane(lane);
    if (!caps.supported) {
      out.skipped.push_back({lane, AutoStageSkipReason::unsupported});
      continue;
    }
    // Targets are sought before the proxy check so that anyTargets also notes lanes only the proxy
    // rules out. directAllowed depends on that.
    StageTargets found = targetsOf(lane, lanes, primaryPlanned);
    if (!found.targets.empty()) anyTargets = true;
    if (!isTcp(lane) && input.proxy != AutoProxyRule::none) {
      out.skipped.push_back({lane, AutoStageSkipReason::proxy});
      continue;
    }
    if (found.targets.empty()) {
      // noPorts means that servers with addresses exist but have no port for this lane, for
      // example when the primary stage took the only one.
      bool needsPorts = usesPorts(lane) && !lanes.reachable.empty();
      out.skipped.push_back(
          {lane, needsPorts ? AutoStageSkipReason::noPorts : AutoStageSkipReason::noTargets});
      continue;
    }
    // targetsOf reads this flag for tcpOtherPorts, so kAutoLanes must list tcpPrimary before it.
    if (lane == AutoLane::tcpPrimary) primaryPlanned = true;
    dropped.add(found.dropped);
    Budget budget = budgetOf(lane, caps, found.targets);
    uncalibrated = uncalibrated || budget.raised;
    // Taken from the lane and not from the stage count, so ids keep their meaning when lanes are
    // skipped: the lane with value 2 is "s3" even as the first stage.
    int position = static_cast<int>(lane) + 1;
    stages.push_back(AutoStageV1{"s" + std::to_string(position), lane, budget.ms,
                                 profileOf(lane, input, caps), std::move(found.targets)});
  }
  out.directAllowed = anyTargets && input.proxy == AutoProxyRule::allowDirect;

  if (stages.empty()) {
    out.failure = AutoPlanFailure::noStages;
  } else {
    AutoPlanV1 plan = assemble(input, std::move(stages), uncalibrated);
    // The probe plan covered only the header fields, so the real stages meet the reader here for
    // the first time.
    if (auto refusal = refusalOf(plan)) {
      out.failure = AutoPlanFailure::notEncodable;
      out.message = refusal->message();
      out.directAllowed = false;
      return out;  // drop counts stay 0 on a refusal
    }
    out.plan = std::move(plan);
  }
  out.droppedServers = dropped.servers;
  out.droppedAddresses = dropped.addresses;
  out.droppedPorts = dropped.ports;
  return out;
}

std::string newAutoPlanId(RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  // Sets the version digit to 4 and, in byte 8, the top two bits to the variant 10: 0xAB becomes
  // 0x4B, and 0xFF becomes 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<AutoCountCandidate> autoListedPair(const std::vector<AutoCountCandidate>& list, int count,
                                                 bool half, std::optional<int> maximum) {
  // Half duplex needs four connections: a wish for two or three half-duplex
  // connections becomes four when the lane can.
  if (half && (count == 2 || count == 3) && (!maximum || *maximum >= 4) &&
      std::find(list.begin(), list.end(), AutoCountCandidate{4, half}) != list.end())
    return AutoCountCandidate{4, half};

  // Three fallbacks in falling order: the largest count within the wish in the wanted mode, the
  // largest within it in either mode, then the smallest usable count above it. A wish for 8 half
  // duplex picks (4, half) over (6, full), because the mode outweighs the count.
  const AutoCountCandidate* bestSame = nullptr;
  const AutoCountCandidate* bestAny = nullptr;
  const AutoCountCandidate* smallest = nullptr;
  for (const auto& e : list) {
    if (e.count < 1 || e.count > 32 || (e.half && e.count < 4) || (maximum && e.count > *maximum)) continue;
    if (e.count <= count) {
      if (e.half == half && (!bestSame || e.count > bestSame->count)) bestSame = &e;
      if (!bestAny || e.count > bestAny->count) bestAny = &e;
    }
    // On equal counts the wanted mode wins: a wish for 2 full duplex against (4, half) and (4,
    // full) gives (4, full).
    if (!smallest || e.count < smallest->count || (e.count == smallest->count && e.half == half))
      smallest = &e;
  }
  if (bestSame) return *bestSame;
  if (bestAny) return *bestAny;
  if (smallest) return *smallest;
  return std::nullopt;
}

int autoRudpLaneMtu(AutoLane lane, int mtu) noexcept {
  std::string_view transport;
  switch (lane) {
    case AutoLane::restrictedRudp:
      transport = "udp";
      break;
    case AutoLane::restrictedDns:
      transport = "dns";
      break;
    case AutoLane::restrictedIcmp:
      transport = "icmp";
      break;
    default:
      return mtu;
  }
  // The ceiling only lowers the value: on the DNS lane 1400 becomes 1341, while 1300 stays.
  return std::min(mtu, *MtuPolicy::rudpBulkCeiling(transport));
}

}  // namespace qb

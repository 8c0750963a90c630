/*
 * Turns the directory into nodes with checked, deduplicated addresses and ports, then turns nodes
 * into the capped target list of one stage. buildNodes puts ids and addresses through the strict
 * plan reader by way of one-target plans and sorts the result by ranking. The selectors take nodes
 * in the order given and count what their caps cut off. NodePorts refers to nodes by pointer, so
 * the node list must not change while it is in use.
 */
#include "qb_core/auto/auto_plan_nodes.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/wire.hpp"

namespace qb::autoplan {
namespace {

AutoTargetV1 targetAt(const Node& node, const Address& address, std::vector<int> ports) {
  return AutoTargetV1{node.id, address.endpoint.dial, address.endpoint.tlsName, std::move(ports)};
}

bool contains(const std::vector<int>& list, int port) {
  return std::find(list.begin(), list.end(), port) != list.end();
}

}  // namespace

// Positions differ within one server, so none of its addresses tie. A direct IP wins only between
// equal ranks: rank 1 of another kind still precedes a direct IP of rank 3.
bool Address::inOrder(const Address& a, const Address& b) noexcept {
  if (a.rank != b.rank) return a.rank < b.rank;
  bool aIp = a.endpoint.kind == EndpointKind::directIp;
  bool bIp = b.endpoint.kind == EndpointKind::directIp;
  if (aIp != bIp) return aIp;
  return a.position < b.position;
}

// Needs at least one address, since front() on an empty list is undefined. After the sort in
// buildNodes, the first direct IP is also the best-ranked one.
const Address& Node::preferredAddress() const {
  for (const auto& a : addresses)
    if (a.endpoint.kind == EndpointKind::directIp) return a;
  return addresses.front();
}

AutoStageV1 probeStage(AutoLane lane, AutoTargetV1 target) {
  return AutoStageV1{"probe", lane, 1, kDefaultStageProfile, {std::move(target)}};
}

// Writes the plan out and parses it back, so the rules applied are the reader's own. Only the
// format exception becomes a value; others propagate.
std::optional<AutoPlanFormatException> refusalOf(const AutoPlanV1& plan) {
  try {
    AutoPlanV1::fromMap(plan.toMap());
    return std::nullopt;
  } catch (const AutoPlanFormatException& e) {
    return e;
  }
}

bool passesTargetTest(AutoLane lane, const AutoTargetV1& target) {
  AutoPlanV1 plan;
  plan.policyRevision = 1;
  plan.planId = "00000000-0000-4000-8000-000000000000";
  plan.issuedAtMs = 1;
  plan.expiresAtMs = 2;
  plan.directoryRev = "probe";
  plan.minEngineBuild = 0;
  plan.deadlineMs = 1;
  plan.stages.push_back(probeStage(lane, target));
  return !refusalOf(plan);
}

// For {443, 0, 443, 70000, 992} this returns {443, 992} and adds 2 to the counter.
std::vector<int> usablePorts(const std::vector<int>& ports, int* dropped) {
  std::vector<int> out;
  for (int p : ports) {
    if (p < 1 || p > 65535) {
      if (dropped) ++*dropped;
      continue;
    }
    if (!contains(out, p)) out.push_back(p);
  }
  return out;
}

// Reorders the node's ports and adds none, so the result is empty only if tcpPorts is. Preferred
// {992, 8443} on a node with {443, 992, 5555} gives 992, 443, 5555.
std::vector<int> portsInOrder(const Node& node, const std::vector<int>& preferred) {
  std::vector<int> out;
  auto offer = [&](int p) {
    if (contains(node.tcpPorts, p) && !contains(out, p)) out.push_back(p);
  };
  for (int p : preferred) offer(p);
  offer(443);
  for (int p : node.tcpPorts) offer(p);
  return out;
}

std::vector<Node> buildNodes(const AutoPolicyInput& input, Dropped& dropped) {
  // Ranking ranks: the first position of each server and of each address.
  std::map<std::string, std::size_t> serverRank;
  std::map<std::pair<std::string, std::string>, std::size_t> addressRank;
  for (std::size_t i = 0; i < input.ranked.size(); ++i) {
    const ServerEndpoint& e = input.ranked[i].endpoint;
    // emplace leaves an existing key alone, so a server or address ranked twice keeps its earlier,
    // better index.
    serverRank.emplace(e.serverId, i);
    addressRank.emplace(std::make_pair(e.serverId, lowerAscii(e.dial)), i);
  }
  // One past the last index, so unranked entries sort behind the ranked ones.
  const std::size_t unranked = input.ranked.size();

  std::vector<Node> nodes;
  std::set<std::string> seen;
  for (const DirectoryServer& server : input.directory.servers()) {
    // The target carries nothing but the id, so this tests the id by itself. A repeated id counts
    // as a dropped server and is not merged into the first entry.
    if (!seen.insert(server.id).second ||
        !passesTargetTest(AutoLane::cdnWss, AutoTargetV1{server.id, {}, {}, {}})) {
      ++dropped.servers;
      continue;
    }
    Node node;
    node.id = server.id;
    std::set<std::string> dials;
    for (std::size_t j = 0; j < server.endpoints.size(); ++j) {
      const ServerEndpoint& e = server.endpoints[j];
      if (e.kind == EndpointKind::relay || isSoftEtherCloudHost(e.dial) || isSoftEtherCloudHost(e.tlsName))
        continue;
      // The test runs before the insert, so a refused endpoint does not reserve its dial and a
      // later one with the same dial can still get in.
      if (!passesTargetTest(AutoLane::tcpPrimary, AutoTargetV1{server.id, e.dial, e.tlsName, {443}}) ||
          !dials.insert(lowerAscii(e.dial)).second) {
        ++dropped.addresses;
        continue;
      }
      auto rank = addressRank.find({server.id, lowerAscii(e.dial)});
      node.addresses.push_back(Address{e, rank == addressRank.end() ? unranked : rank->second, j});
    }
    std::stable_sort(node.addresses.begin(), node.addresses.end(), Address::inOrder);

    node.rudpPorts = usablePorts(server.rudpPorts, &dropped.ports);
    // Trimmed after repeats are gone, so a duplicate cannot use up a place. Five distinct ports
    // leave three and add 2 to the count.
    if (node.rudpPorts.size() > kMaxRudpPortsPerServer) {
      dropped.ports += static_cast<int>(node.rudpPorts.size() - kMaxRudpPortsPerServer);
      node.rudpPorts.resize(kMaxRudpPortsPerServer);
    }
    node.tcpPorts = usablePorts(server.ports, &dropped.ports);
    node.hasCdn = !server.cdnEndpoints.empty();
    auto rank = serverRank.find(server.id);
    node.rank = rank == serverRank.end() ? unranked : rank->second;
    // A node without addresses is kept too, because a CDN target needs only its id.
    nodes.push_back(std::move(node));
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.id < b.id;
  });
  return nodes;
}

// Servers with 3 and 1 addresses, A and B, give A0, B0, A1, A2. At the cap, whatever is left of
// the total counts as dropped.
StageTargets everyAddress(const std::vector<NodePorts>& nodes) {
  StageTargets out;
  std::size_t total = 0;
  std::size_t rounds = 0;
  for (const auto& n : nodes) {
    total += n.node->addresses.size();
    rounds = std::max(rounds, n.node->addresses.size());
  }
  // Round by round, so that the targets alternate between the servers.
  for (std::size_t r = 0; r < rounds; ++r) {
    for (const auto& n : nodes) {
      if (n.node->addresses.size() <= r) continue;
      if (out.targets.size() == kMaxStageTargets) {
        out.dropped.addresses = static_cast<int>(total - kMaxStageTargets);
        return out;
      }
      out.targets.push_back(targetAt(*n.node, n.node->addresses[r], n.ports));
    }
  }
  return out;
}

StageTargets otherPorts(const std::vector<NodePorts>& nodes) {
  StageTargets out;
  std::vector<const NodePorts*> taken;
  for (const auto& n : nodes) {
    if (n.ports.empty()) continue;
    if (taken.size() == kMaxStageTargets)
      ++out.dropped.servers;
    else
      taken.push_back(&n);
  }
  // Shares grow one port per node and round, so that every server gets its
  // best ports before any server gets its tenth, until 48 ports are out.
  std::vector<std::size_t> shares(taken.size(), 0);
  std::size_t handedOut = 0;
  // With 30, 2 and 30 ports, two rounds hand out 6, then 21 rounds of two reach 48. The shares are
  // 23, 2 and 23, and 14 of the 62 ports are dropped.
  for (std::size_t k = 0; k < kMaxStageTargets; ++k) {
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (taken[i]->ports.size() <= k || handedOut == kMaxOtherPorts) continue;
      shares[i] = k + 1;
      ++handedOut;
    }
  }
  std::size_t offered = 0;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const NodePorts& n = *taken[i];
    offered += n.ports.size();
    std::vector<int> ports(n.ports.begin(), n.ports.begin() + static_cast<std::ptrdiff_t>(shares[i]));
    out.targets.push_back(targetAt(*n.node, n.node->preferredAddress(), std::move(ports)));
  }
  out.dropped.ports = static_cast<int>(offered - handedOut);
  return out;
}

// Nodes arrive best first, so the cap cuts the lowest-ranked servers.
StageTargets oneAddress(const std::vector<NodePorts>& nodes) {
  StageTargets out;
  for (const auto& n : nodes) {
    if (out.targets.size() == kMaxRestrictedTargets) {
      ++out.dropped.servers;
      continue;
    }
    out.targets.push_back(targetAt(*n.node, n.node->preferredAddress(), n.ports));
  }
  return out;
}

StageTargets byId(const std::vector<const Node*>& nodes) {
  StageTargets out;
  for (const Node* n : nodes) {
    if (out.targets.size() == kMaxStageTargets) {
      ++out.dropped.servers;
      continue;
    }
    out.targets.push_back(AutoTargetV1{n->id, std::nullopt, std::nullopt, {}});
  }
  return out;
}

}  // namespace qb::autoplan

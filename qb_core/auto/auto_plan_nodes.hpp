#pragma once

// The plan builder's view of the directory: every server that can take part
// in a plan as a node with its usable addresses and ports, and the selectors
// that turn nodes into the targets of one stage. Private to the builder.

#include <cstddef>
#include <string>
#include <vector>

#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/auto/auto_policy.hpp"
#include "qb_core/servers/server_endpoint.hpp"

namespace qb::autoplan {

inline constexpr std::size_t kMaxStageTargets = 32;
inline constexpr std::size_t kMaxRestrictedTargets = 4;
inline constexpr std::size_t kMaxOtherPorts = 48;
inline constexpr std::size_t kMaxRudpPortsPerServer = 3;
inline constexpr std::size_t kPrimaryNodes = 2;

struct Dropped {
  int servers = 0;
  int addresses = 0;
  int ports = 0;

  void add(const Dropped& other) noexcept {
    servers += other.servers;
    addresses += other.addresses;
    ports += other.ports;
  }
};

struct Address {
  ServerEndpoint endpoint;
  std::size_t rank = 0;
  std::size_t position = 0;

  // By rank; on equal ranks an address endpoint first; then list position.
  static bool inOrder(const Address& a, const Address& b) noexcept;
};

struct Node {
  std::string id;
  std::vector<Address> addresses;  // best first
  std::vector<int> tcpPorts;
  std::vector<int> rudpPorts;  // at most 3
  bool hasCdn = false;
  std::size_t rank = 0;

  // The first address endpoint, else the first address.
  const Address& preferredAddress() const;
};

struct StageTargets {
  std::vector<AutoTargetV1> targets;
  Dropped dropped;
};

// A node with the ports its targets carry on one lane.
struct NodePorts {
  const Node* node = nullptr;
  std::vector<int> ports;
};

// The stage with id "probe", budget 1 ms and the default profile.
AutoStageV1 probeStage(AutoLane lane, AutoTargetV1 target);
// The strict reader's verdict on the plan: none when it reads back.
std::optional<AutoPlanFormatException> refusalOf(const AutoPlanV1& plan);
// Whether a plan of only this target on this lane would pass the reader.
bool passesTargetTest(AutoLane lane, const AutoTargetV1& target);

// Ports 1..65535 once each, in order of first appearance; out-of-range ports
// counted when a counter is given, repeats dropped silently.
std::vector<int> usablePorts(const std::vector<int>& ports, int* dropped);
// Preferred ports the node offers, then 443, then the node's others.
std::vector<int> portsInOrder(const Node& node, const std::vector<int>& preferred);

// The directory's usable servers, sorted by ranking rank then id.
std::vector<Node> buildNodes(const AutoPolicyInput& input, Dropped& dropped);

StageTargets everyAddress(const std::vector<NodePorts>& nodes);
StageTargets otherPorts(const std::vector<NodePorts>& nodes);
StageTargets oneAddress(const std::vector<NodePorts>& nodes);
StageTargets byId(const std::vector<const Node*>& nodes);

}  // namespace qb::autoplan

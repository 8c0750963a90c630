#pragma once

// A tunnel probe whose targets answer as the test says: every target by
// default (a healthy tunnel), none, or only some (a gateway that answers
// while nothing past it does). Every round sent is counted.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helper/platform/tunnel_probe.hpp"

namespace qb::helper::testing {

struct FakeTunnelProbes {
  // The targets that answer; none: every one.
  std::optional<std::set<std::string>> answering;
  // No probe can be opened.
  bool unavailable = false;
  int opened = 0;
  int rounds = 0;
  std::vector<std::string> lastTargets;
  std::vector<std::string> pending;

  TunnelProbeFactory factory();
};

class FakeTunnelProbe : public TunnelProbe {
 public:
  // `state` outlives the probe (the fakes outlive the engine).
  explicit FakeTunnelProbe(FakeTunnelProbes& state) : _state(&state) {}
  int send(const std::vector<std::string>& targets) override {
    ++_state->rounds;
    _state->lastTargets = targets;
    for (const auto& target : targets)
      if (!_state->answering || _state->answering->contains(target)) _state->pending.push_back(target);
    return static_cast<int>(targets.size());
  }
  std::vector<std::string> replies() override { return std::exchange(_state->pending, {}); }

 private:
  FakeTunnelProbes* _state;
};

inline TunnelProbeFactory FakeTunnelProbes::factory() {
  return [self = this](std::string& why) -> std::unique_ptr<TunnelProbe> {
    if (self->unavailable) {
      why = "no ICMP socket";
      return nullptr;
    }
    ++self->opened;
    self->pending.clear();
    return std::make_unique<FakeTunnelProbe>(*self);
  };
}

}  // namespace qb::helper::testing

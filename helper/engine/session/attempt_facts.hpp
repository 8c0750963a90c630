#pragma once

// What the engine keeps across connection attempts: the observed set-up and
// clean-up times that a plan's cost estimates grow with, the once-per-engine
// warning about the virtual MAC's install id, whether the last clean-up's
// disconnect failed, and the handoff to the direct R-UDP try and CDN bridge.

#include <cstdint>
#include <memory>
#include <optional>

#include "helper/engine/ports/attempt_handoff.hpp"

namespace qb::helper {

struct AttemptFacts {
  std::optional<std::int64_t> observedSetupMs;
  std::optional<std::int64_t> observedCleanupMs;
  bool macWarned = false;
  bool disconnectFailed = false;
  std::shared_ptr<AttemptHandoff> handoff = std::make_shared<AttemptHandoff>();
};

}  // namespace qb::helper

#pragma once

// One place that names the engine's collaborators and components, so that a
// part of the engine can be handed all of them at once; each part takes only
// the references it uses.

#include "helper/engine/engine_deps.hpp"
#include "helper/engine/engine_timings.hpp"
#include "helper/engine/session/attempt_facts.hpp"

namespace qb::helper {

class HostIntents;
class KillSwitchKeeper;
class Lifecycle;
class StatusPublisher;
class TunnelMtu;

struct EngineContext {
  EngineDeps& deps;
  const EngineTimings& timings;
  StatusPublisher& status;
  KillSwitchKeeper& killSwitch;
  Lifecycle& lifecycle;
  HostIntents& intents;
  TunnelMtu& mtu;
  AttemptFacts& attempts;
};

}  // namespace qb::helper

#pragma once

// What tests read and drive of a tunnel engine beyond what its clients may:
// the current session and the components it owns. Production code reaches
// none of this; the engine names the view its friend.

#include <memory>

#include "helper/engine/tunnel_engine.hpp"

namespace qb::helper::testing {

class TunnelEngineTestView {
 public:
  explicit TunnelEngineTestView(TunnelEngine& engine) noexcept : _engine(engine) {}

  // The current session, or null.
  std::shared_ptr<const Session> session() const noexcept { return _engine._session; }
  StatusPublisher& publisher() const noexcept { return _engine._status; }
  const KillSwitchKeeper& killSwitch() const noexcept { return _engine._killSwitch; }
  const Lifecycle& lifecycle() const noexcept { return _engine._lifecycle; }
  // The plan host: admission, intents of plans, events and journal writes.
  PlanHost& plans() const noexcept { return _engine._plans; }
  // The observation journal: the plan host adds to it, clients read it.
  PlanJournal& journal() const noexcept { return _engine._journal; }

 private:
  TunnelEngine& _engine;
};

}  // namespace qb::helper::testing

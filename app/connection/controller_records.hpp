#pragma once

// The small records the controller keeps beside its view state: the attempt
// that may act, a stopwatch on the loop clock, and the shapes of what the
// route choice, the account refresh and the session tuning keep. Those last
// are empty shapes now, so that every field of the controller exists; the
// flows that use them give them their content.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/connection_view_state.hpp"
#include "app/connection/session_notes_records.hpp"
#include "qb_core/account/credentials.hpp"
#include "qb_core/auto/auto_capabilities.hpp"
#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/auto_plan.hpp"
#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/optimizer/lane_notes.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/servers/server_directory.hpp"
#include "qb_core/settings/app_settings.hpp"
#include "qb_core/stats/network_fingerprint.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

// One connect attempt; attempts are told apart by identity, never by value.
struct ConnectAttempt {
  ConnectOrigin origin = ConnectOrigin::manual;
  std::int64_t generation = 0;
  int requestsHandedOver = 0;
};
using AttemptRef = std::shared_ptr<ConnectAttempt>;

// The result of one restricted-mode connect.
enum class Restricted { handedOver, stopped, fallThrough };

// Elapsed time on the loop clock (manual in tests) since it was started.
class Stopwatch {
 public:
  Stopwatch() : _start(rt::LoopClock::now()) {}
  void restart() { _start = rt::LoopClock::now(); }
  rt::LoopClock::duration elapsed() const { return rt::LoopClock::now() - _start; }
  std::int64_t elapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed()).count();
  }

 private:
  rt::LoopClock::time_point _start;
};

// A TCP port that failed and that the next pick skips; its text form is
// the port number.
struct FailedRoute {
  int port = 0;
  bool operator==(const FailedRoute&) const = default;
  std::string toString() const { return std::to_string(port); }
};

// The network a plan was sent on, for the re-decision on a new network:
// the transport of the active interfaces' names, and the system's metered
// flag and transport (none on Linux). Equal when all three are.
struct PlanNetworkKey {
  std::optional<bool> metered;
  Transport names = Transport::unknown;
  std::optional<Transport> system;
  bool operator==(const PlanNetworkKey&) const = default;
};

// The Automatic plan run in flight.
struct PlanRun {
  bool stopped = false;
  // The plan's id, which its sessions carry as `planId`, and its speed
  // experiment driver (none while the plan runs no experiments).
  std::optional<std::string> id;
  std::shared_ptr<AutoExperimentDriver> driver;
  // What the acceleration-pressure note reads of the run: its evidence
  // context, the intent's evidence session id, the lane it connected on,
  // and whether the note was taken.
  std::optional<EvidenceContext> context;
  std::optional<std::string> intentSessionId;
  std::optional<AutoLane> connectedLane;
  bool accelPressureNoted = false;

  // What the plan path made the run with, for the plan status handling and
  // its two fallbacks.
  std::shared_ptr<ConnectAttempt> attempt;
  std::int64_t generation = 0;
  std::optional<AppSettings> settings;
  std::optional<AutoCapsV1> caps;
  std::optional<Credentials> credentials;
  bool viaProxy = false;
  bool directAllowed = false;
  std::optional<AutoPlanV1> plan;
  std::optional<ServerDirectory> directory;
  std::optional<NetworkFingerprint> fingerprint;
  bool laneBTried = false;
  bool directRetried = false;
  std::optional<std::string> accountScope;
  // The learning store's reset counter when the send began.
  std::uint64_t learningEpoch = 0;
  bool metered = false;
  // Set on acceptance.
  std::optional<AutoIntent> intent;
  std::optional<AutoUdpNoteInput> udpNote;
  // The UDP note last logged for this run.
  std::optional<AutoUdpNoteUntil> lastUdpNote;
};

// The controller's one plan run, shared with the send that made it: after
// the helper's reply the send tells by identity whether its run is still
// the one in force, and a run that a disconnect retired stays readable
// (stopped) for that send.
class PlanRunSlot {
 public:
  PlanRunSlot() = default;
  PlanRunSlot& operator=(PlanRun run) {
    _run = std::make_shared<PlanRun>(std::move(run));
    return *this;
  }
  PlanRunSlot& operator=(std::shared_ptr<PlanRun> run) {
    _run = std::move(run);
    return *this;
  }
  PlanRun& emplace() {
    _run = std::make_shared<PlanRun>();
    return *_run;
  }
  explicit operator bool() const noexcept { return _run != nullptr; }
  PlanRun* operator->() const noexcept { return _run.get(); }
  PlanRun& operator*() const noexcept { return *_run; }
  const std::shared_ptr<PlanRun>& shared() const noexcept { return _run; }
  bool holds(const std::shared_ptr<PlanRun>& run) const noexcept { return run && _run == run; }
  void reset() noexcept { _run.reset(); }

 private:
  std::shared_ptr<PlanRun> _run;
};
// A power verdict of the device for one network key.
struct PowerVerdict {};
// The user test to run after the reconnect the user-test flow started.
struct UserTestReconnect {};

}  // namespace qb::app

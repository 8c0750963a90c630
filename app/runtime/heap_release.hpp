#pragma once

// Gives the pages malloc holds freed back to the system at the moments
// after which the app sits still for long: once the start has settled, and
// each time the connection has settled in a state it stays in (connected,
// disconnected, an error). The start and a connect free far more than they
// keep (the login read, the sign-in's replies, the race's statuses), and
// malloc keeps what was freed in its arenas' middles mapped until asked.
// A state that holds is noted once: the statuses that repeat it every
// second arm nothing, so the release runs once per change and never on an
// idle app's tick.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>

#include "qb_core/engine/vpn_status.hpp"

namespace qb::app {

// How long a state must hold before the release: past the last steps of a
// connect (the tray's icon, the main screen's last change of size).
inline constexpr std::chrono::milliseconds kHeapReleaseSettle{5000};

// malloc_trim(0): every arena's free pages back to the system.
void releaseFreedHeap() noexcept;

// Whether a connection settled in STATE invites a release: the states it
// stays in, not those on the way to one.
bool heapSettlesIn(VpnState state) noexcept;

class HeapRelease : public QObject {
 public:
  explicit HeapRelease(std::function<void()> release = releaseFreedHeap,
                       std::chrono::milliseconds settle = kHeapReleaseSettle, QObject* parent = nullptr);

  // The start has drawn its first frame: a release once it has settled.
  void noteStarted();
  // The connection's state of a status; a change into a state it stays in
  // arms a release, any other change puts an armed one off.
  void noteState(VpnState state);

  bool armed() const noexcept { return _timer.isActive(); }

 private:
  void _arm();

  std::function<void()> _release;
  QTimer _timer;
  bool _known = false;
  VpnState _last = VpnState::disconnected;
};

}  // namespace qb::app

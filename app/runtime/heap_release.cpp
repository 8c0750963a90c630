/*
 * Calls a release function after a quiet period, timed by one single-shot timer that noteStarted
 * and noteState share. Whichever arms it last sets the moment, so calls close together end in a
 * single release.
 */
#include "app/runtime/heap_release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <utility>

namespace qb::app {

void releaseFreedHeap() noexcept {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

bool heapSettlesIn(VpnState state) noexcept {
  switch (state) {
    case VpnState::connected:
    case VpnState::disconnected:
    case VpnState::error:
      return true;
    case VpnState::connecting:
    case VpnState::reconnecting:
    case VpnState::disconnecting:
      break;
  }
  return false;
}

HeapRelease::HeapRelease(std::function<void()> release, std::chrono::milliseconds settle, QObject* parent)
    : QObject(parent), _release(std::move(release)) {
  _timer.setSingleShot(true);
  _timer.setInterval(settle);
  connect(&_timer, &QTimer::timeout, this, [this] {
    if (_release) _release();
  });
}

void HeapRelease::noteStarted() { _arm(); }

void HeapRelease::noteState(VpnState state) {
  // _last starts as disconnected, so without _known a first status of disconnected would pass for
  // a repeat and arm nothing.
  if (_known && state == _last) return;
  _known = true;
  _last = state;
  if (heapSettlesIn(state))
    _arm();
  else
    _timer.stop();
}

void HeapRelease::_arm() { _timer.start(); }

}  // namespace qb::app

/*
 * Keeps a counter, one attempt and one session, and decides whether an attempt that a caller still
 * holds counts. An attempt is stamped with the counter when it begins, so moving the counter on
 * makes older stamps stale. The session calls swap the pointer and give the displaced session back
 * to the caller, ending nothing themselves.
 */
#include "app/connection/attempt_slot.hpp"

#include <utility>

namespace qb::app {

const AttemptRef& AttemptSlot::beginAttempt(ConnectOrigin origin) {
  _attempt = std::make_shared<ConnectAttempt>(ConnectAttempt{origin, _generation});
  return _attempt;
}

void AttemptSlot::adoptAttempt(const AttemptRef& attempt) {
  if (!_attempt) _attempt = attempt;
}

bool AttemptSlot::isCurrent(const AttemptRef& attempt) const {
  if (!_mounted()) return false;
  // Both pointer and stamp must match: after retire() takes 4 to 5, an attempt stamped 4 that
  // adoptAttempt() puts back is still refused.
  if (!attempt || attempt != _attempt || attempt->generation != _generation) return false;
  return attempt->origin != ConnectOrigin::wakeRecovery;
}

void AttemptSlot::retire() {
  ++_generation;
  _attempt.reset();
}

void AttemptSlot::retireKeepingCurrent() {
  ++_generation;
  // Restamps the shared object in place, so refs handed out earlier still match.
  if (_attempt) _attempt->generation = _generation;
}

std::shared_ptr<Session> AttemptSlot::handOver(std::shared_ptr<Session> session, bool killSwitch) {
  auto previous = std::exchange(_session, std::move(session));
  _sessionKillSwitch = killSwitch;
  return previous;
}

std::shared_ptr<Session> AttemptSlot::exchangeSession(std::shared_ptr<Session> next) {
  return std::exchange(_session, std::move(next));
}

std::shared_ptr<Session> AttemptSlot::drop(const std::shared_ptr<Session>& session) {
  if (_session != session) return nullptr;
  return std::exchange(_session, nullptr);
}

void AttemptSlot::keepIntent(ConnectOrigin origin) {
  if (!_connectedIntent) _connectedIntent = std::make_shared<const char>('\0');
  _intentOrigin = origin;
}

void AttemptSlot::clearIntent() noexcept {
  _connectedIntent.reset();
  _intentOrigin.reset();
}

void AttemptSlot::sessionUp(MillisTime at) {
  _sessionUpAt = at;
  _endedBy.reset();
}

void AttemptSlot::sessionEndNoted() noexcept {
  _sessionUpAt.reset();
  _endedBy.reset();
}

}  // namespace qb::app

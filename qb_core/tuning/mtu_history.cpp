/*
 * Searches the session history for MTU evidence about one network, by whole fingerprint for a test
 * and by fingerprint id for a reading.
 */
#include "qb_core/tuning/mtu_history.hpp"

#include "qb_core/mtu/mtu_policy.hpp"

namespace qb::MtuPolicy {

bool mtuTested(const NetworkFingerprint& fingerprint, const std::vector<DiagnosticsEntry>& history) {
  for (const auto& entry : history) {
    if (entry.fingerprint == fingerprint && entry.mtuTested) return true;
  }
  return false;
}

bool lastReadingAtLeast(const NetworkFingerprint& fingerprint, const std::vector<DiagnosticsEntry>& history,
                        int value, MemoryTime now) {
  const std::string id = fingerprint.id();
  const DiagnosticsEntry* newest = nullptr;
  for (const auto& entry : history) {
    if (!entry.mtu || entry.fingerprint.id() != id) continue;
    if (!newest || !(entry.time < newest->time)) newest = &entry;
  }
  // The newest reading alone decides: a fresh 1380 fails a value of 1400 even if an older one was
  // 1420.
  if (!newest || now < newest->time || now - newest->time >= kHistoryWindow) return false;
  return *newest->mtu >= value;
}

}  // namespace qb::MtuPolicy

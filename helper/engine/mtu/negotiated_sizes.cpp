/*
 * Turns session facts into what the status shows and what a size re-test answers. The functions
 * keep no state, and a key whose fact is unknown is left out rather than guessed.
 */
#include "helper/engine/mtu/negotiated_sizes.hpp"

#include <string>

#include "helper/softether/account_spec.hpp"

namespace qb::helper {

std::optional<boost::json::object> sizesStatus(bool asked, bool automatic, const SizeSeedGuard& guard,
                                               const std::shared_ptr<const QbSizeRows>& rows) {
  if (!asked) {
    boost::json::object map;
    map["v"] = 1;
    map["state"] = "notAsked";
    map["mode"] = automatic ? "auto" : "manual";
    return map;
  }
  if (!rows) return std::nullopt;
  // Compares pointers, not contents: equal rows from another read are not the ones the guard
  // judged, so its verdicts are left out.
  if (rows != guard.lastRows()) return rows->toSizesMap();
  return rows->toSizesMap([&guard](const std::string& carrier) { return guard.seedWorthy(carrier); });
}

boost::json::object legacyHalfKeys(const ConnectRequest& request, const std::optional<std::string>& transport,
                                   const std::optional<SessionInfo>& lastInfo) {
  boost::json::object keys;
  const LegacyAccountTuning legacy = legacyAccountTuning(request.tuning, request.tuningAuto == true);
  // No transport counts as TCP. This key is independent of the half-duplex ones and stays even
  // when the returns below end early.
  if (legacy.raisedTo && (!transport || *transport == "tcp")) keys["connectionsRaisedTo"] = *legacy.raisedTo;
  if (!legacy.tuning) return keys;
  const TuningProfile profile = legacy.tuning->clamped();
  // Half-duplex needs at least two connections, so a clamped maximum of 1 yields no half keys.
  if (!profile.halfConnection || profile.maxConnections <= 1) return keys;
  const bool half = accountHalf(legacy.tuning);
  // An account without half-duplex is surely not running it; otherwise only the session's own
  // report decides, and without one the key is absent.
  if (!half) {
    keys["halfActive"] = false;
  } else if (lastInfo && lastInfo->halfDuplexActive) {
    keys["halfActive"] = *lastInfo->halfDuplexActive;
  }
  if (const auto reason = accountHalfDeviation(profile, half, lastInfo)) {
    keys["halfIgnored"] = true;
    keys["halfDeviation"] = std::string(name(*reason));
  }
  return keys;
}

ProbeAnswer renegotiateAnswer(int code) {
  ProbeAnswer answer;
  switch (code) {
    case 0:
      answer.outcome = PathProbeResult::ok;
      break;
    case 29:
      answer.reason = "not negotiated or not established";
      break;
    case 33:
      answer.reason = "this vpnclient cannot re-test";
      break;
    case 36:
    case 37:
      answer.reason = "not connected";
      break;
    default:
      // Code 5, for example, gives "AccountQbSizeProbe failed (5)", whose opening words
      // renegotiateSizesOf looks for.
      answer.reason = "AccountQbSizeProbe failed (" + std::to_string(code) + ")";
      break;
  }
  return answer;
}

}  // namespace qb::helper

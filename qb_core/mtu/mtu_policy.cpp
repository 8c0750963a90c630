/*
 * Answers which tunnel MTU to ask for, whether it needs a test and what to suggest beside a manual
 * value, from one network's stored MTU fields. testDue, requestMtu and manualAdvisory start from
 * verifiedMax, while manualRecommendation starts from measuredMax. Stored times are aged through
 * detail::within, and the path MTU is turned into ceilings by seedMtu and rudpBulkCeiling. The
 * flags are only read, and a null pointer counts as a network without memory.
 */
#include "qb_core/mtu/mtu_policy.hpp"

#include <algorithm>
#include <functional>

namespace qb {

std::string MtuRecommendation::toString() const {
  return "MtuRecommendation(" + std::to_string(mtu) + ", measured " + std::to_string(measured) +
         (capped ? ", capped" : "") + ")";
}

}  // namespace qb

std::size_t std::hash<qb::MtuRecommendation>::operator()(const qb::MtuRecommendation& r) const noexcept {
  // Covers the same three fields as the equality, so equal values hash alike.
  std::size_t h = std::hash<int>{}(r.mtu);
  h = h * 31 + std::hash<int>{}(r.measured);
  return h * 31 + (r.capped ? 1 : 0);
}

namespace qb::MtuPolicy {

namespace {

// The byte overhead of each restricted-mode lane.
std::optional<int> laneOverhead(std::string_view lane) noexcept {
  if (lane == "udp") return 109;
  if (lane == "dns") return 151;
  if (lane == "icmp") return 129;
  return std::nullopt;
}

}  // namespace

bool detail::within(const std::optional<MemoryTime>& time, MemoryTime now, Window window) noexcept {
  // The far end of the window is excluded: with a 24-hour window a time exactly 24 hours old is
  // already out.
  if (!time || now < *time) return false;
  return now - *time < window;
}

std::optional<int> verifiedMax(const NetworkFlags* flags, MemoryTime now) noexcept {
  if (!flags || !flags->maxMtu) return std::nullopt;
  // The emergency flag selects both the time and the window, so an emergency value eight days old
  // is gone while an ordinary one of that age still counts.
  const bool current = flags->mtuEmergency
                           ? detail::within(flags->mtuEmergencyAt, now, kEmergencyWindow)
                           : detail::within(flags->maxMtuVerifiedAt, now, kVerificationWindow);
  if (!current) return std::nullopt;
  if (*flags->maxMtu < kEmergencyFloor && flags->mtuHostile) return kEmergencyFloor;
  return flags->maxMtu;
}

bool testDue(const NetworkFlags* flags, std::optional<int> bound, MemoryTime now, int mtu) noexcept {
  const auto verified = verifiedMax(flags, now);
  if (!verified) return true;
  // A bound below the verified maximum needs no proof: with 1450 verified, a bound and MTU of 1407
  // are not due. This must precede the next check, which would call any difference due.
  if (bound && mtu == *bound && mtu < *verified) return false;
  if (mtu != *verified) return true;
  // A suspicion makes a test due only once it is 24 hours old or has no time.
  return flags->pmtuSuspicious && !detail::within(flags->pmtuSuspiciousAt, now, kSuspicionAge);
}

bool trialsAllowed(const NetworkFlags* flags, MemoryTime now) noexcept {
  if (!flags || !flags->noTrialUntil) return true;
  return !(now < *flags->noTrialUntil);
}

std::optional<int> freshPath(const NetworkFlags* flags, MemoryTime now) noexcept {
  if (!flags || !detail::within(flags->pathToServerMtuAt, now, kPathFreshness)) return std::nullopt;
  return flags->pathToServerMtu;
}

// A path of 1350 gives 1257, which is lifted to 1280.
int seedMtu(int pathMtu) noexcept { return std::clamp(pathMtu - kSeedMargin, 1280, 1500); }

int udpCeiling(std::optional<int> pathMtu) noexcept { return seedMtu(pathMtu.value_or(kUnknownUdpPathMtu)); }

std::optional<int> rudpBulkCeiling(std::string_view transport, std::optional<int> pathToServerMtu) noexcept {
  const auto overhead = laneOverhead(transport);
  if (!overhead) return std::nullopt;
  // Not clamped, so a small path MTU gives a small or even negative result; manualRecommendation
  // clamps after taking the minimum.
  return pathToServerMtu.value_or(kDefaultPathMtu) - *overhead;
}

std::pair<int, bool> requestMtu(bool automatic, const NetworkFlags* flags, bool trialAllowed,
                                std::optional<int> measured, MemoryTime now, int currentMtu,
                                std::optional<int> seed, std::optional<int> udpCeiling) noexcept {
  if (!automatic) return {std::clamp(currentMtu, 576, 1500), false};
  const auto verified = verifiedMax(flags, now);
  // A measured MTU limits the request only while nothing is verified.
  int ceiling = !verified && measured ? *measured : 1500;
  if (udpCeiling) ceiling = std::min(ceiling, *udpCeiling);
  // The test of verified also guards the pointer: it is empty for null flags, so flags is read
  // only after it.
  if (trialAllowed && verified && flags->nextTrial && *verified < *flags->nextTrial &&
      trialsAllowed(flags, now)) {
    // The ceiling can shorten a trial or cancel it. With 1420 verified and 1450 planned, a ceiling
    // of 1440 gives a trial of 1440, while 1407 leaves no room and the request below becomes 1407.
    const int trial = std::min(*flags->nextTrial, ceiling);
    if (*verified < trial) return {trial, true};
  }
  const int value = verified ? *verified : seed ? *seed : currentMtu;
  return {std::clamp(std::min(value, ceiling), 500, 1500), false};
}

std::optional<int> manualAdvisory(const NetworkFlags* flags, MemoryTime now, int currentMtu,
                                  std::optional<int> seed, std::optional<int> udpCeiling) noexcept {
  const auto verified = verifiedMax(flags, now);
  // For a manual 1450 with 1420 verified and a UDP ceiling of 1407 the answer is 1407; for a
  // manual 1400 there is none.
  int value = verified ? *verified : seed ? *seed : currentMtu;
  if (udpCeiling) value = std::min(value, *udpCeiling);
  if (value >= currentMtu) return std::nullopt;
  return std::clamp(value, 500, 1500);
}

std::optional<MtuRecommendation> manualRecommendation(const NetworkFlags* flags, MemoryTime now,
                                                      const std::vector<std::string>& transports,
                                                      bool udpAcceleration, bool throughProxy) {
  if (!flags || !flags->measuredMax || !detail::within(flags->measuredAt, now, kMeasuredWindow) ||
      *flags->measuredMax < kEmergencyFloor)
    return std::nullopt;
  const auto path = freshPath(flags, now);
  int value = *flags->measuredMax;
  if (udpAcceleration && !throughProxy) value = std::min(value, udpCeiling(path));
  // With "tcp" in the list no lane ceiling applies. Otherwise the tightest lane wins: a measured
  // 1500 with "dns" and no known path gives 1492 - 151 = 1341, marked as capped. Names without an
  // overhead change nothing.
  if (std::find(transports.begin(), transports.end(), "tcp") == transports.end()) {
    for (const auto& transport : transports) {
      if (auto ceiling = rudpBulkCeiling(transport, path)) value = std::min(value, *ceiling);
    }
  }
  value = std::clamp(value, 576, 1500);
  return MtuRecommendation{value, *flags->measuredMax, value != *flags->measuredMax};
}

bool remeasureAllowed(const std::optional<MemoryTime>& lastMeasurement, MemoryTime now) noexcept {
  // With no earlier measurement, or one dated after now, measuring is allowed.
  return !detail::within(lastMeasurement, now, kRemeasureGap);
}

}  // namespace qb::MtuPolicy

#include "qb_core/engine/sni_tier.hpp"

namespace qb {

std::optional<std::string> sniTierFor(bool helperCanOmitSni, bool viaCdn,
                                      std::optional<std::chrono::milliseconds> sinceNoSni) {
  if (viaCdn || !helperCanOmitSni) return std::nullopt;
  // A fallback "in the future" means the clock moved back: not trusted.
  if (sinceNoSni && sinceNoSni->count() >= 0 && *sinceNoSni < kNoSniWindow) return std::string(kSniFirst);
  return std::string(kSniRetry);
}

SniLesson sniLessonOf(const VpnStatus& status, std::string_view requestedTier, bool hasNoSniAt) noexcept {
  if (status.transport && *status.transport != "tcp") return SniLesson::keep;
  if (status.sniOmitted()) {
    // Only a retry that needed the fallback starts a new window; a session
    // that went without SNI first proves nothing new.
    return requestedTier == kSniRetry ? SniLesson::markNoSni : SniLesson::keep;
  }
  return hasNoSniAt ? SniLesson::clearNoSni : SniLesson::keep;
}

}  // namespace qb

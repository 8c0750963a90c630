#pragma once

// The SNI tier: whether the helper is to try a TLS handshake without a
// server name first, or only as a retry, learnt per network from how the
// last sessions came up.
//
// The network's flags record is read and written only through its `noSniAt`
// field (a time or none), so any flags type that has one will do.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/engine/vpn_status.hpp"

namespace qb {

inline constexpr std::string_view kSniFirst = "first";
inline constexpr std::string_view kSniRetry = "retry";
inline constexpr std::string_view kNoSniCapability = "tls.noSni";

// A handshake that needed the fallback is remembered for this long.
inline constexpr std::chrono::milliseconds kNoSniWindow{86'400'000};

// The tier from its inputs: whether the helper can go without SNI, whether
// the connect rides a CDN lane, and the age of the network's last fallback
// (none when it has none).
std::optional<std::string> sniTierFor(bool helperCanOmitSni, bool viaCdn,
                                      std::optional<std::chrono::milliseconds> sinceNoSni);

// What a session that asked for a tier teaches the network's flags.
enum class SniLesson { keep, markNoSni, clearNoSni };
SniLesson sniLessonOf(const VpnStatus& status, std::string_view requestedTier, bool hasNoSniAt) noexcept;

// The tier to request: "first", "retry" or none. `capabilities` is the
// helper's capability set; `flags` the network's flags or null.
template <class Capabilities, class Flags, class TimePoint>
std::optional<std::string> sniFallbackFor(const Capabilities& capabilities, bool viaCdn, const Flags* flags,
                                          TimePoint now) {
  bool canOmit =
      std::find(std::begin(capabilities), std::end(capabilities), kNoSniCapability) != std::end(capabilities);
  std::optional<std::chrono::milliseconds> since;
  if (flags && flags->noSniAt)
    since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *flags->noSniAt);
  return sniTierFor(canOmit, viaCdn, since);
}

// Updates the flags after a session came up; true when they changed (the
// caller then saves the endpoint memory).
template <class Flags, class TimePoint>
bool learnSniTier(Flags& flags, const VpnStatus& status, TimePoint now, std::string_view requestedTier) {
  switch (sniLessonOf(status, requestedTier, static_cast<bool>(flags.noSniAt))) {
    case SniLesson::markNoSni:
      flags.noSniAt = now;
      return true;
    case SniLesson::clearNoSni:
      flags.noSniAt.reset();
      return true;
    case SniLesson::keep:
      break;
  }
  return false;
}

}  // namespace qb

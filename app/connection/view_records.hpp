#pragma once

// Records the view state carries whose content the restricted walk, the user
// speed test and the MTU re-test give them. They exist now so that every
// field of the view state has its type; each is empty until its flow fills it.

#include <string_view>

namespace qb::app {

// A restricted-mode offer waiting for the user.
struct RestrictedOffer {
  bool operator==(const RestrictedOffer&) const = default;
};

// How far the restricted walk has come.
struct RestrictedProgress {
  bool operator==(const RestrictedProgress&) const = default;
};

// A user speed test the screens may offer.
struct AutoUserTestOffer {
  bool operator==(const AutoUserTestOffer&) const = default;
};

// What an MTU re-test came to; `running` first and `reconnecting` last.
enum class MtuRetestKind {
  running,
  measured,
  noAnswer,
  engineBusy,
  engineStarted,
  engineUnavailable,
  reconnecting
};

// "engineBusy"
constexpr std::string_view name(MtuRetestKind kind) noexcept {
  constexpr std::string_view kNames[] = {"running",       "measured",          "noAnswer",    "engineBusy",
                                         "engineStarted", "engineUnavailable", "reconnecting"};
  return kNames[static_cast<int>(kind)];
}

// An offered MTU re-test.
struct MtuRetest {
  bool operator==(const MtuRetest&) const = default;
};

}  // namespace qb::app

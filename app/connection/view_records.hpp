#pragma once

// Records the view state carries whose content the restricted walk, the user
// speed test and the MTU re-test give them. They exist now so that every
// field of the view state has its type; each is empty until its flow fills it.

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

// An offered MTU re-test.
struct MtuRetest {
  bool operator==(const MtuRetest&) const = default;
};

}  // namespace qb::app

#pragma once

// Everything a diagnostics package can hold on any build of the app, as one
// fixed table: which builds have each source, how many bytes of a log go in,
// the extension of its entry and the label the support screen shows.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/support/support_facts.hpp"
#include "qb_core/support/support_package.hpp"

namespace qb {

enum class SupportSourceKind { log, state };
// "SupportSourceKind." and the value's name.
std::string supportSourceKindText(SupportSourceKind kind);

struct SupportSource {
  std::string_view id;
  std::string_view labelKey;
  // Bit (1 << variant) per build that has the source.
  std::uint32_t variants = 0;
  std::int64_t cap = 0;  // bytes of a log read for a package; 0 for states
  SupportSourceKind kind = SupportSourceKind::state;
  std::string_view extension = "log";

  bool hasVariant(SupportVariant variant) const noexcept {
    return (variants >> static_cast<unsigned>(variant)) & 1U;
  }
  friend bool operator==(const SupportSource&, const SupportSource&) = default;
};

// One applicable source with what was collected of it: exactly one of
// `bytes` and `missing` is set by a collection; a package kept from an
// earlier attempt lists its sources with `bytes` only.
struct SupportItem {
  SupportSource source;
  std::optional<std::int64_t> bytes;
  std::optional<SupportMissingReason> missing;
  friend bool operator==(const SupportItem&, const SupportItem&) = default;
};

// The twenty rows, in their fixed order.
std::span<const SupportSource> supportSourceTable() noexcept;

// The rows of the variant's build, in table order.
std::vector<SupportSource> supportSourcesFor(SupportVariant variant);
// The row with exactly this id (case counts), or none.
std::optional<SupportSource> supportSourceById(std::string_view id);

enum class SupportLanguage { english, romanian };
// The source's label in the language; the id when its key has no label.
std::string supportSourceLabel(SupportLanguage language, const SupportSource& source);

}  // namespace qb

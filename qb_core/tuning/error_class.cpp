/*
 * Converts error classes to and from their wire names, using the enum value as index into
 * kErrorClassNames; an unknown text gives none.
 */
#include "qb_core/tuning/error_class.hpp"

#include <iterator>

namespace qb {

std::string_view name(ErrorClass errorClass) noexcept {
  return kErrorClassNames[static_cast<std::size_t>(errorClass)];
}

std::optional<ErrorClass> parseErrorClass(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kErrorClassNames); ++i)
    if (kErrorClassNames[i] == text) return static_cast<ErrorClass>(i);
  return std::nullopt;
}

}  // namespace qb

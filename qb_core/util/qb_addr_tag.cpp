/*
 * Folds a text's bytes, taken as unsigned so that none sign-extends into the hash, into a tag.
 */
#include "qb_core/util/qb_addr_tag.hpp"

#include <cstdint>

namespace qb {

std::string qbAddrTag(std::optional<std::string_view> text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text.value_or(std::string_view{})) {
    hash ^= c;
    hash *= 16777619u;
  }
  return "peer " + std::to_string(hash);
}

}  // namespace qb

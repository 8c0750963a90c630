/*
 * Checks the header's pattern by hand in one pass; emptiness is tested first because front() and
 * back() need a character.
 */
#include "qb_core/util/host_text.hpp"

namespace qb {

namespace {

bool isAlnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool matchesHostPattern(std::string_view text) noexcept {
  if (text.empty() || text.size() > 253) return false;
  if (!isAlnum(text.front()) || !isAlnum(text.back())) return false;
  for (char c : text)
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

}  // namespace qb

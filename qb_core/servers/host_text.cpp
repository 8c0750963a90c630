/*
 * Checks the shape of host names and trims blanks, using fixed ASCII character sets so that the
 * locale plays no part.
 */
#include "qb_core/servers/host_text.hpp"

namespace qb {

namespace {

bool isAlnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Dotted IPv4 literals pass as well, so callers must tell them apart; colons and underscores are
// refused.
bool matchesHostPattern(std::string_view text) noexcept {
  if (text.empty() || text.size() > 253) return false;
  if (!isAlnum(text.front()) || !isAlnum(text.back())) return false;
  for (char c : text)
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  return true;
}

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace qb

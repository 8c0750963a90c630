/*
 * Compares bytes with fixed ranges, so the locale plays no part; an all-blank text trims to an
 * empty view.
 */
#include "qb_core/util/ascii.hpp"

namespace qb {

std::string_view trimAscii(std::string_view text) noexcept {
  while (!text.empty() && isAsciiBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiBlank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace qb

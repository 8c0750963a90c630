#include "qb_core/util/text_trim.hpp"

namespace qb {

char32_t decodeUtf8At(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  auto c = static_cast<unsigned char>(s[i]);
  len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) len = 1;
  if (len == 1) return c;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool isTrimmedBlank(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

std::string_view trimWhitespace(std::string_view s) noexcept {
  std::size_t begin = 0, end = s.size();
  // Leading blanks, one code point at a time.
  while (begin < end) {
    std::size_t len;
    if (!isTrimmedBlank(decodeUtf8At(s, begin, len))) break;
    begin += len;
  }
  // Trailing blanks: step back to the start of the last code point.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len;
    char32_t cp = decodeUtf8At(s, start, len);
    if (start + len != end) {  // a stray continuation byte is not a blank
      break;
    }
    if (!isTrimmedBlank(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace qb

/*
 * Copies well-formed sequences as they are and puts one U+FFFD in place of each malformed one.
 * Every pass moves forward by at least one byte, so the loop ends on any input.
 */
#include "qb_core/util/utf8_decode.hpp"

namespace qb {

std::string decodeUtf8Replacing(std::string_view in) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  // Only a first guess: a stray byte grows from one byte to three.
  out.reserve(in.size());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy a run of ASCII at once.
    std::size_t run = i;
    while (run < n && static_cast<unsigned char>(in[run]) < 0x80) ++run;
    if (run > i) {
      out.append(in.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1, got = 0;
    while (got < need && j < n) {
      auto d = static_cast<unsigned char>(in[j]);
      if (d < lo || d > hi) break;
      // The narrowed range holds for the second byte alone.
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need)
      out.append(in.substr(i, j - i));
    else
      out.append(kReplacement);  // the maximal valid prefix is one error
    // Resumes at the byte that broke the sequence: E2 82 41 gives one U+FFFD, then 41 is read
    // again as "A".
    i = j;
  }
  return out;
}

}  // namespace qb

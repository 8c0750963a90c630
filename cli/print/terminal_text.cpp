/*
 * Makes foreign text printable by walking it one UTF-8 character at a time. utf8Length decides
 * whether a character is well formed, and shownText then copies it, escapes it or spells out the
 * bad byte in hex.
 */
#include "cli/print/terminal_text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace qb::cli {

namespace {

std::string hexEscape(unsigned value) {
  std::array<char, 8> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "\\x%02x", value & 0xffu);
  return buffer.data();
}

// The length of the well-formed UTF-8 sequence at `at`, 0 when there is none;
// the code point into `cp`.
std::size_t utf8Length(std::string_view text, std::size_t at, std::uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1fu, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0fu, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  // min rejects overlong forms, such as c0 80 for zero, which would hide a character behind a
  // longer encoding.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace

std::string shownText(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t shown = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Tested only while text remains, so a text of exactly `limit` characters gets no "…". An
    // escape counts as one character though it prints four.
    if (shown == limit) return out + "…";
    std::uint32_t cp = 0;
    const std::size_t n = utf8Length(text, at, cp);
    if (n == 0) {
      out += hexEscape(static_cast<unsigned char>(text[at]));
      // Skips just the bad byte, so a valid character right behind it is still recognised.
      at += 1;
    } else if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      out += hexEscape(cp);
      at += n;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
    ++shown;
  }
  return out;
}

}  // namespace qb::cli

/*
 * Checks untyped JSON values and bare text against fixed patterns. The is* functions test text
 * only; the wire* readers for ids and hosts pass them to matching(), which deals with a null
 * pointer or a value of another type first. A failed check gives an absent result and no reason.
 */
#include "qb_core/util/wire.hpp"

#include <cmath>

#include "qb_core/util/json_read.hpp"

namespace qb::autowire {
namespace {

// ASCII ranges spelled out, so the locale has no say and bytes from 0x80 up fail.
bool alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool lowerHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

template <class Pred>
bool allOf(std::string_view s, std::size_t minLen, std::size_t maxLen, Pred p) noexcept {
  if (s.size() < minLen || s.size() > maxLen) return false;
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

// The text is copied only once it has passed, and the result owns its copy, so it may outlive the
// JSON value.
template <class Check>
std::optional<std::string> matching(const value* v, Check check) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view s = v->get_string();
  if (!check(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace

bool isId(std::string_view s) noexcept {
  return allOf(s, 1, 64, [](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

// Upper-case hex is refused, so one id has just one accepted spelling.
bool isPlanId(std::string_view s) noexcept {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !lowerHex(s[i])) return false;
  }
  return true;
}

// Sets no limit on the whole length; wireHost adds that one, so direct callers go without it.
bool isHost(std::string_view s) noexcept {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Also catches a trailing dot: for "a." the second label starts at the end of the text and is
    // empty.
    if (label.empty() || label.size() > 63) return false;
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    for (char c : label)
      if (!alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool isHostEpoch(std::string_view s) noexcept {
  return allOf(s, 1, 64, [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool isRevision(std::string_view s) noexcept {
  return allOf(s, 1, 64, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool isScope(std::string_view s) noexcept { return allOf(s, 32, 32, lowerHex); }

// Stricter than isId: '.' and '-' may stand in an id but count as unsafe here.
bool isUnsafeKeyChar(char c) noexcept { return !(alnum(c) || c == '_'); }

std::optional<std::string> wireText(const value* v, std::size_t max) { return json::readText(v, 1, max); }

std::optional<std::int64_t> wireInt(const value* v, std::int64_t min, std::int64_t max) noexcept {
  return json::readInt(v, min, max);
}

std::optional<double> wireDouble(const value* v, double max) noexcept {
  auto d = json::readNumber(v);
  if (!d || *d < 0.0 || *d > max) return std::nullopt;
  return *d;
}

std::optional<std::string> wireId(const value* v) { return matching(v, isId); }
std::optional<std::string> wirePlanId(const value* v) { return matching(v, isPlanId); }
std::optional<std::string> wireHostEpoch(const value* v) { return matching(v, isHostEpoch); }

std::optional<std::string> wireHost(const value* v) {
  // The length bound (253, not 255) comes before the pattern.
  return matching(v, [](std::string_view s) { return s.size() <= 253 && isHost(s); });
}

}  // namespace qb::autowire

#pragma once

// Hashing for the immutable value records: combine field hashes in
// declaration order, absent optionals and lists included.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace qb {

inline std::size_t hashMix(std::size_t seed, std::size_t h) noexcept {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

template <class T>
std::size_t hashOf(const T& v) noexcept {
  return std::hash<T>{}(v);
}

template <class T>
std::size_t hashOf(const std::optional<T>& v) noexcept {
  return v ? hashOf(*v) : 0x5bd1e995;
}

// Order-sensitive.
template <class T>
std::size_t hashOf(const std::vector<T>& list) noexcept {
  std::size_t h = 1;
  for (const auto& e : list) h = hashMix(h, hashOf(e));
  return h;
}

}  // namespace qb

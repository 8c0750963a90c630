#pragma once

// Address ranges in CIDR form, as the CDN provider publishes its edges: the
// parsing, membership and random-address arithmetic the edge picks need.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qb_core/util/secure_random.hpp"

namespace qb {

struct Cidr {
  // Accepted prefix lengths; shorter or longer ranges are refused.
  static constexpr int kMinPrefix4 = 8;
  static constexpr int kMaxPrefix4 = 30;
  static constexpr int kMinPrefix6 = 16;
  static constexpr int kMaxPrefix6 = 64;

  std::array<std::uint8_t, 16> network{};  // host bits cleared; IPv4 uses the first 4
  std::size_t size = 4;                    // 4 or 16 bytes
  int prefix = 0;

  // Four dotted decimal parts of 1 to 3 digits, each at most 255.
  static std::optional<std::array<std::uint8_t, 4>> parseAddr4(std::string_view text) noexcept;
  // Colon-separated hex groups with at most one "::"; no zone ("%") and no
  // dotted IPv4 tail. "::" alone is the all-zero address.
  static std::optional<std::array<std::uint8_t, 16>> parseAddr6(std::string_view text) noexcept;
  // "address/prefix" of the family, masked to its network address.
  static std::optional<Cidr> parse4(std::string_view text) noexcept;
  static std::optional<Cidr> parse6(std::string_view text) noexcept;

  // Keeps the top min(8, max(0, prefix - 8 i)) bits of byte i.
  static void mask(std::span<std::uint8_t> bytes, int prefix) noexcept;

  std::span<const std::uint8_t> bytes() const noexcept { return {network.data(), size}; }
  // Whether an address of the same family lies in the range.
  bool contains(std::span<const std::uint8_t> address) const noexcept;

  // A uniformly random address of the range: never an IPv4 address ending in
  // 0 or 255, never the IPv6 network address itself. IPv4 as dotted decimal,
  // IPv6 as eight lower-case groups without leading zeros or "::".
  std::string random(RandomSource& random) const;

  static std::string format4(std::span<const std::uint8_t> bytes);
  static std::string format6(std::span<const std::uint8_t> bytes);
};

}  // namespace qb

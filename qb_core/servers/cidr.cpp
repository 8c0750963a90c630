/*
 * Parses IPv4 and IPv6 addresses and CIDR ranges, tests whether an address lies in a range, and
 * draws random addresses from one. Both families share a 16-byte network buffer, and size (4 or
 * 16) says how much of it counts. Parsing clears the host bits of the network, and the containment
 * test relies on that, because it masks the candidate the same way and compares bytes.
 */
#include "qb_core/servers/cidr.hpp"

#include <algorithm>
#include <vector>

namespace qb {

namespace {

bool isOctetDigit(char c) noexcept { return c >= '0' && c <= '9'; }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits at ':' into groups of 1 to 4 hex digits; false on any bad group.
bool parseGroups(std::string_view text, std::vector<std::uint16_t>& out) {
  // Empty text is valid and adds no groups, because either side of "::" may be empty.
  if (text.empty()) return true;
  for (;;) {
    auto colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    // An empty group means a stray colon, as in "1:" or ":1". The limit of four digits also keeps
    // the value within 16 bits.
    if (group.empty() || group.size() > 4) return false;
    std::uint16_t v = 0;
    for (char c : group) {
      int h = hexValue(c);
      if (h < 0) return false;
      v = static_cast<std::uint16_t>((v << 4) | h);
    }
    out.push_back(v);
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

// A decimal prefix length inside [min, max].
std::optional<int> parsePrefix(std::string_view text, int min, int max) noexcept {
  // Nine decimal digits fit in an int, so the sum below cannot overflow before the range check.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (!isOctetDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> Cidr::parseAddr4(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    auto dot = text.find('.');
    // The first three parts must be followed by a dot and the fourth must not, which refuses both
    // "1.2.3" and "1.2.3.4.5".
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (!isOctetDigit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
    if (i < 3) text.remove_prefix(dot + 1);
  }
  return out;
}

std::optional<std::array<std::uint8_t, 16>> Cidr::parseAddr6(std::string_view text) noexcept {
  if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos)
    return std::nullopt;
  std::vector<std::uint16_t> before;
  std::vector<std::uint16_t> after;
  auto gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parseGroups(text, before) || before.size() != 8) return std::nullopt;
  } else {
    std::string_view head = text.substr(0, gap);
    std::string_view tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) return std::nullopt;
    if (!parseGroups(head, before) || !parseGroups(tail, after)) return std::nullopt;
    // The gap must stand for at least one zero group, so eight written groups plus "::" are
    // refused.
    if (before.size() + after.size() >= 8) return std::nullopt;
    // For "2001:db8::1", before holds 2 groups and after holds 1. Padding before to 7 and
    // appending after gives the full 8.
    before.resize(8 - after.size(), 0);
    before.insert(before.end(), after.begin(), after.end());
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(before[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(before[i] & 0xff);
  }
  return out;
}

void Cidr::mask(std::span<std::uint8_t> bytes, int prefix) noexcept {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The number of leading bits kept in byte i, held to 0 through 8. A prefix of 20 keeps 8, 8, 4
    // and 0 bits, giving the masks ff, ff, f0 and 00.
    int keep = std::min(8, std::max(0, prefix - 8 * static_cast<int>(i)));
    auto m = static_cast<std::uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
    bytes[i] &= m;
  }
}

std::optional<Cidr> Cidr::parse4(std::string_view text) noexcept {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseAddr4(text.substr(0, slash));
  auto prefix = parsePrefix(text.substr(slash + 1), kMinPrefix4, kMaxPrefix4);
  if (!addr || !prefix) return std::nullopt;
  Cidr c;
  std::copy(addr->begin(), addr->end(), c.network.begin());
  c.size = 4;
  c.prefix = *prefix;
  mask({c.network.data(), c.size}, c.prefix);
  return c;
}

std::optional<Cidr> Cidr::parse6(std::string_view text) noexcept {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseAddr6(text.substr(0, slash));
  auto prefix = parsePrefix(text.substr(slash + 1), kMinPrefix6, kMaxPrefix6);
  if (!addr || !prefix) return std::nullopt;
  Cidr c;
  c.network = *addr;
  c.size = 16;
  c.prefix = *prefix;
  mask({c.network.data(), c.size}, c.prefix);
  return c;
}

bool Cidr::contains(std::span<const std::uint8_t> address) const noexcept {
  // The length tells the families apart: an IPv4 address never matches an IPv6 range.
  if (address.size() != size) return false;
  std::array<std::uint8_t, 16> masked{};
  std::copy(address.begin(), address.end(), masked.begin());
  mask({masked.data(), size}, prefix);
  return std::equal(masked.begin(), masked.begin() + static_cast<std::ptrdiff_t>(size), network.begin());
}

std::string Cidr::random(RandomSource& random) const {
  for (;;) {
    std::array<std::uint8_t, 16> draw{};
    random.fill({draw.data(), size});
    std::array<std::uint8_t, 16> out = network;
    for (std::size_t i = 0; i < size; ++i) {
      int keep = std::min(8, std::max(0, prefix - 8 * static_cast<int>(i)));
      if (keep == 8) continue;
      // Marks the bits that come from the draw. With a prefix of 20, byte 2 keeps 4 bits, so the
      // mask is 0x0f: the high half stays from the network and the low half is random.
      auto hostMask = static_cast<std::uint8_t>(0xff >> keep);
      out[i] = static_cast<std::uint8_t>((network[i] & ~hostMask) | (draw[i] & hostMask));
    }
    if (size == 4) {
      // Addresses ending in .0 or .255 are drawn again, whatever the prefix. The loop can end only
      // if the range holds some other address, so the largest IPv4 prefix accepted in parsing
      // matters here.
      if (out[3] == 0 || out[3] == 255) continue;
      return format4({out.data(), 4});
    }
    // The network's own address, with all host bits zero, is drawn again. A prefix of 128 would
    // leave no other result and never end.
    if (std::equal(out.begin(), out.end(), network.begin())) continue;
    return format6({out.data(), 16});
  }
}

std::string Cidr::format4(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(bytes[i]);
  }
  return s;
}

std::string Cidr::format6(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (i) s += ':';
    unsigned group = (static_cast<unsigned>(bytes[i]) << 8) | bytes[i + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (group >> shift) & 0xf;
      // Skips leading zeros but writes the last digit in any case, so 0x0db8 becomes "db8" and 0
      // becomes "0". Runs of zero groups are written out in full, not shortened to "::".
      if (nibble || started || shift == 0) {
        s += kHex[nibble];
        started = true;
      }
    }
  }
  return s;
}

}  // namespace qb

/*
 * Converts bytes to Base64 text and back by moving them through a 32-bit integer, 24 bits at a
 * time when encoding and 6 bits per digit when decoding. The Basic authorization value is the
 * encoder applied to the joined user and password.
 */
#include "qb_core/util/base64.hpp"

namespace qb {
namespace {

int base64Digit(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Written out rather than libcrypto's EVP_EncodeBlock, so that the programs
// that run once per command load no libcrypto for a stored secret's text.
std::string base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need 4 * (6 / 3) = 8 digits.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  // The missing low bytes count as zero: a lone 0x4D gives digits 19 and 16, hence "TQ==".
  if (const std::size_t left = bytes.size() - i; left > 0) {
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], left == 2 ? kDigits[(v >> 6) & 63] : '=', '='};
  }
  return out;
}

std::string basicProxyAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " +
         base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  std::size_t end = text.size();
  for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad) --end;
  // Padding may be left out but not half written: "TQ" and "TQ==" pass, "TQ=" does not.
  if (end < text.size() && text.size() % 4 != 0) return std::nullopt;
  // One digit left over carries 6 bits, too few for a byte.
  if (end % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(end / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int d = base64Digit(text[i]);
    if (d < 0) return std::nullopt;
    // Old high bits simply shift out; at most the low 12 bits are still needed here.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace qb

/*
 * Derives short keyed digests that are repeatable for one secret. accountScope normalises a user
 * name, then passes it to keyedDigest under its own label, so the same text under another label is
 * separate HMAC input.
 */
#include "qb_core/auto/keyed_digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "qb_core/util/ascii.hpp"

namespace qb {
namespace {

constexpr std::size_t kMinSecretBytes = 16;
constexpr std::size_t kDigestHexChars = 32;

}  // namespace

std::string keyedDigest(std::span<const std::uint8_t> installSecret, std::string_view label,
                        std::string_view text) {
  // Bytes are 0..255 by type; only the length needs checking.
  if (installSecret.size() < kMinSecretBytes)
    throw std::invalid_argument("installSecret must be at least 16 bytes");
  std::string message;
  message.reserve(label.size() + 1 + text.size());
  message.append(label);
  // The zero byte marks where the label ends: without it, label "ab" with text "c" and label "a"
  // with text "bc" would give the same message.
  message.push_back('\0');
  message.append(text);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (!HMAC(EVP_sha256(), installSecret.data(), static_cast<int>(installSecret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &macLen) ||
      macLen * 2 < kDigestHexChars)
    throw std::runtime_error("HMAC-SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(kDigestHexChars);
  // Each byte gives two digits, high half first, so 16 of the 32 MAC bytes fill the result; 0xa7
  // becomes "a7".
  for (std::size_t i = 0; i < kDigestHexChars / 2; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0x0f]);
  }
  return out;
}

std::string accountScope(std::span<const std::uint8_t> installSecret, std::string_view username) {
  // Checked before the name, so a short secret is the error reported even when the name is empty
  // too.
  if (installSecret.size() < kMinSecretBytes)
    throw std::invalid_argument("installSecret must be at least 16 bytes");
  // ASCII blanks only: other white space (a no-break space) belongs to the name.
  std::string name = lowerAscii(trimAscii(username));
  if (name.empty()) throw std::invalid_argument("username must not be empty");
  return keyedDigest(installSecret, kAccountScopeLabel, name);
}

}  // namespace qb

/*
 * Makes the tunnel adapter's MAC and decides which one applies. A hash over a label and the
 * install id gives a repeatable address, random bytes give a fresh one, and both pass through
 * localUnicast(). VirtualMacPolicy looks first at the override set by noteNoLease(), then at a
 * failed id read, then at the derived address, and last at one random address it keeps.
 */
#include "helper/platform/virtual_mac.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qb::helper {

namespace {

// Part of the hash input, so changing it changes the MAC of every installation.
constexpr std::string_view kLabel = "qb-mac-v2:";

bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

std::string hexForm(const Mac& mac, const char* digits, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += separator;
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 0x0f];
  }
  return out;
}

}  // namespace

Mac localUnicast(const Mac& bytes) {
  Mac out = bytes;
  // The upper six bits stay: 0xff becomes 0xfe, 0x01 becomes 0x02.
  out[0] = static_cast<std::uint8_t>((out[0] & 0xfe) | 0x02);
  return out;
}

std::optional<Mac> virtualMac(std::string_view installId) {
  if (installId.size() < 16 || isBlank(installId)) return std::nullopt;
  std::string input(kLabel);
  input.append(installId);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  Mac mac;
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = digest[i];
  return localUnicast(mac);
}

Mac randomVirtualMac(const std::function<std::uint8_t()>& nextByte) {
  Mac mac;
  for (auto& b : mac) b = nextByte();
  return localUnicast(mac);
}

Mac secureRandomMac() {
  return randomVirtualMac([] {
    unsigned char b = 0;
    // Throws instead of passing on the zero that b still holds.
    if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("the secure random source failed");
    return static_cast<std::uint8_t>(b);
  });
}

std::string macColons(const Mac& mac) { return hexForm(mac, "0123456789abcdef", ":"); }
std::string macDashes(const Mac& mac) { return hexForm(mac, "0123456789ABCDEF", "-"); }
std::string macHex(const Mac& mac) { return hexForm(mac, "0123456789abcdef", ""); }

VirtualMacPolicy::VirtualMacPolicy(InstallIdReader installIdReader, RandomMacMaker randomMac)
    : _installIdReader(std::move(installIdReader)), _randomMac(std::move(randomMac)) {}

std::optional<Mac> VirtualMacPolicy::mac() {
  if (_override) return *_override;
  // A failed read is remembered, so the reader is not called a second time.
  if (_installIdFailed) return std::nullopt;
  std::string id;
  if (!_installIdReader) {
    _installIdFailed = true;
    return std::nullopt;
  }
  try {
    id = _installIdReader();
  } catch (...) {
    _installIdFailed = true;
    return std::nullopt;
  }
  if (auto derived = virtualMac(id)) return derived;
  // An unusable id: one random MAC for the life of this policy.
  if (!_runMac) _runMac = _randomMac();
  return *_runMac;
}

Mac VirtualMacPolicy::noteNoLease() {
  // Each call replaces the earlier override; if the maker throws, the old one stays.
  _override = _randomMac();
  return *_override;
}

}  // namespace qb::helper

#pragma once

// The transfer's keys: the session one store call opens with the service,
// its Diffie-Hellman exchange and key derivation, and the sealing and
// opening of a secret under the session's key.

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qb_secret/secret_bus.hpp"

namespace qb::secret_detail {

constexpr std::size_t kKeyBytes = 16;  // AES-128
constexpr std::size_t kBlock = 16;
// Bounds on what a reply may hold: more is a service gone wrong.
constexpr std::size_t kMaxSecretBytes = 64 * 1024;

// An open session with the service: its path and the AES key both sides
// derived. The key is wiped when the session goes.
struct Session {
  std::string path;
  std::array<unsigned char, kKeyBytes> key{};
  Bus* bus = nullptr;
  ~Session() {
    OPENSSL_cleanse(key.data(), key.size());
    if (bus && !path.empty() && path != "/") bus->tell(path, kSessionInterface, "Close");
  }
};

// Diffie-Hellman over the 1024-bit MODP group of RFC 2409 with the
// service's half, the shared secret padded to the group's size, HKDF-SHA256
// (no salt, no info) to the AES-128 key.
void openSession(Bus& bus, Session& session);

// AES-128-CBC with PKCS#7 padding under a fresh IV.
void encrypt(const Session& session, std::string_view plain, std::array<unsigned char, kBlock>& iv,
             std::vector<unsigned char>& sealed);
std::string decrypt(const Session& session, const std::vector<unsigned char>& iv,
                    const std::vector<unsigned char>& sealed);

}  // namespace qb::secret_detail

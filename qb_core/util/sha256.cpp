/*
 * Hashes the bytes in one OpenSSL call, then writes each digest byte high half first, so 0x0a
 * becomes 0a; a failed call throws and no text is returned.
 */
#include "qb_core/util/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace qb {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) || len != 32)
    throw std::runtime_error("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace qb

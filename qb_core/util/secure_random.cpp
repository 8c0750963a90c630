#include "qb_core/util/secure_random.hpp"

#include <openssl/rand.h>

#include <climits>

namespace qb {

void SecureRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = out.size() - done;
    if (n > static_cast<std::size_t>(INT_MAX)) n = static_cast<std::size_t>(INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
      throw SecureRandomError("secure random source failed");
    done += n;
  }
}

RandomSource& secureRandom() {
  static SecureRandom instance;
  return instance;
}

std::uint64_t uniformBelow(RandomSource& random, std::uint64_t bound) {
  if (bound <= 1) return 0;
  // The largest multiple of bound that fits in 2^64 values; draws at or above
  // it are thrown away so that every residue is equally likely.
  const std::uint64_t reject = (0 - bound) % bound;  // 2^64 mod bound
  const std::uint64_t limit = 0 - reject;            // 2^64 - (2^64 mod bound), 0 when it divides
  for (;;) {
    std::uint8_t bytes[8];
    random.fill(bytes);
    std::uint64_t x = 0;
    for (std::uint8_t b : bytes) x = (x << 8) | b;
    if (reject == 0 || x < limit) return x % bound;
  }
}

}  // namespace qb

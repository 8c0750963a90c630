// Uniform draws over any RandomSource, apart from the OpenSSL-backed one: a
// program with a source of its own (qbctl) then links no libcrypto.
#include "qb_core/util/secure_random.hpp"

namespace qb {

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

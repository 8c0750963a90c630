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

}  // namespace qb

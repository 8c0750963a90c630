#include "qb_core/util/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace qb {

// The kernel's generator (what OpenSSL seeds itself from), read directly:
// the once-per-command programs that name a state file's temporary copy
// need no libcrypto for it. Without flags it waits until the pool is seeded
// and never returns predictable bytes.
void SecureRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SecureRandomError("secure random source failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

RandomSource& secureRandom() {
  static SecureRandom instance;
  return instance;
}

}  // namespace qb

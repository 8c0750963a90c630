#pragma once

// The one source of randomness for every random choice of the client (edge
// picks, shuffles): the platform's cryptographically secure generator behind
// a small interface, so that a test can feed chosen bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qb {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the buffer with uniformly random bytes.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's getrandom(2). Throws SecureRandomError when the generator fails:
// carrying on with predictable bytes would be worse than stopping.
class SecureRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

class SecureRandomError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shared instance.
RandomSource& secureRandom();

// A uniform integer in [0, bound), bound > 0. Rejection sampling: a plain
// modulo would favour the low values whenever bound does not divide 2^64.
std::uint64_t uniformBelow(RandomSource& random, std::uint64_t bound);

// Fisher-Yates with uniform draws: every order equally likely.
template <class T>
void shuffle(std::vector<T>& items, RandomSource& random) {
  for (std::size_t i = items.size(); i > 1; --i) {
    auto j = static_cast<std::size_t>(uniformBelow(random, i));
    if (j != i - 1) std::swap(items[i - 1], items[j]);
  }
}

}  // namespace qb

/*
 * Gives a candidate its printable form and a hash that mixes the port into the endpoint's hash.
 */
#include "qb_core/tuning/candidate.hpp"

#include <functional>

namespace qb {

std::string Candidate::toString() const {
  return "Candidate(" + endpoint.toString() + ", " + std::to_string(port) + ")";
}

std::size_t Candidate::hash() const noexcept {
  std::size_t seed = endpoint.hash();
  seed ^= std::hash<int>()(port) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

}  // namespace qb

/*
 * Gives a candidate its log text and a hash of endpoint and port, leaving out the score because
 * equality ignores it.
 */
#include "qb_core/ranking/candidate.hpp"

#include <functional>

#include "qb_core/util/hash.hpp"

namespace qb {

std::string Candidate::toString() const {
  return "Candidate(" + endpoint.serverId + " " + std::string(name(endpoint.kind)) + ":" +
         std::to_string(port) + ")";
}

std::size_t Candidate::hash() const noexcept {
  std::size_t seed = endpoint.hash();
  return hashMix(seed, std::hash<int>()(port));
}

}  // namespace qb

#pragma once

// Name look-ups of the tunnel engine, behind the one call it makes, so tests
// can answer, fail or never answer as they please.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

namespace qb::helper {

class HostResolver {
 public:
  virtual ~HostResolver() = default;

  // The IPv4 address texts of `host`, in the resolver's order; empty when it
  // cannot be resolved. Implementations should not throw; the engine copes
  // when one does.
  virtual boost::asio::awaitable<std::vector<std::string>> resolve(std::string host) = 0;
};

}  // namespace qb::helper

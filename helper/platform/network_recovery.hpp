#pragma once

#include <boost/asio/awaitable.hpp>

namespace qb::helper {

// What the helper does to the host network once at start-up.
class NetworkRecovery {
 public:
  virtual ~NetworkRecovery() = default;

  // Undoes what a crashed or killed earlier run left on the host.
  virtual boost::asio::awaitable<void> recoverAfterCrash() = 0;
  virtual boost::asio::awaitable<void> renewAfterRecovery() = 0;
};

}  // namespace qb::helper

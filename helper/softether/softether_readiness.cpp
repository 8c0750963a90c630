#include "helper/softether/softether_backend.hpp"

namespace qb::helper {

bool SoftEtherBackend::supportsServerName() { return false; }
boost::asio::awaitable<bool> SoftEtherBackend::_checkClientAfterTimeout() { co_return false; }

}  // namespace qb::helper

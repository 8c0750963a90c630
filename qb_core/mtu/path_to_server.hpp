#pragma once

// The probe of the path to the VPN server before connecting: a few sizes
// checked side by side within one time limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/mtu/mtu_sender.hpp"

namespace qb {

// The sizes the connect road checks, one attempt each within 1200 ms.
inline const std::vector<int> kPathToServerSizes{1500, 1492, 1472, 1400};
inline constexpr std::chrono::milliseconds kPathToServerTimeout{1200};

// The largest size that passed to `host` within `timeout`, or none. Checks
// still running at the time-out count as failed and are no longer waited
// for. The first failure of the call goes to `cause` (the message of an
// MtuProbeUnsupported, else the failure's text), once; nothing reaches it
// after the call has answered. Never throws.
boost::asio::awaitable<std::optional<int>> probePathToServer(MtuSender sender, std::string host, int attempts,
                                                             std::chrono::milliseconds timeout,
                                                             std::function<void(const std::string&)> cause,
                                                             std::vector<int> sizes);

}  // namespace qb

#pragma once

// The DHCP client (`udhcpc`) on the tunnel adapter: its command line, the
// check of what a lease may carry into a command, and its stop.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/command_runner.hpp"
#include "helper/platform/dhcp_lease.hpp"

namespace qb::helper {

// udhcpc in the foreground on the adapter with `script` as its event script.
std::vector<std::string> dhcpClientArguments(const std::string& script, const std::string& pidFile);

// A lease as the DHCP server sent it is outside input: only IPv4 literals of
// a unicast address may reach `ip` or a resolver, and only a prefix length of
// 1 to 32. A bad router or DNS server is dropped, a bad prefix length becomes
// 24, each with a warning; a bad address gives none.
std::optional<DhcpLease> acceptLease(DhcpLease lease, const std::function<void(std::string_view)>& warn);

// SIGTERM, then up to `grace` for the exit, then SIGKILL without waiting.
boost::asio::awaitable<void> stopProcess(std::shared_ptr<ManagedProcess> process,
                                         std::chrono::nanoseconds grace);

}  // namespace qb::helper

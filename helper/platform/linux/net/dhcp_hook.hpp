#pragma once

// The DHCP client runs the helper's own executable as its event script
// (QB_DHCP_HOOK=1). In that mode the executable only writes the lease to
// the file named by QB_DHCP_LEASE_FILE and exits; LinuxNetwork reads it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/dhcp_lease.hpp"

namespace qb::helper {

using HookEnvironment = std::map<std::string, std::string, std::less<>>;

// The process environment as a map (for the helper's entry).
HookEnvironment currentEnvironment();

// The event hook: `args` are the program arguments after the program name
// (the first is the event). Error lines go to `errorLine`. Answers the exit
// code, 0 or 1.
int runDhcpHook(const std::vector<std::string>& args, const HookEnvironment& environment,
                const std::function<void(std::string_view)>& errorLine);

// The five-line lease record for a bound or renewed lease; none for any
// other event or without an address.
std::optional<std::string> dhcpLeaseRecord(std::string_view event, const HookEnvironment& environment);

// Why the hook must not write `path`, or none. The owner test applies only
// when the hook runs as root.
std::optional<std::string> dhcpLeaseFileProblem(const std::string& path, bool checkOwner);

namespace dhcp_hook_detail {
// Carriage returns, line feeds and NULs become blanks; then trimmed.
std::string oneLine(std::string_view value);
}  // namespace dhcp_hook_detail

// The lease in a record file; none without an address. Values are as the
// DHCP client gave them: see acceptLease before they reach a command.
std::optional<DhcpLease> parseLeaseFile(std::string_view text);

// The prefix length of a contiguous dotted netmask ("255.255.240.0" -> 20).
std::optional<int> prefixFromNetmask(std::string_view netmask);

}  // namespace qb::helper

#pragma once

// The two files of one connect: the connection setting file that the VPN
// client imports as "QB", and the vpncmd script that removes the old "QB",
// imports the new one, sets credentials and options and starts it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "helper/softether/account_spec.hpp"
#include "helper/softether/vpncmd.hpp"

namespace qb::helper {

// The connection setting file: tab-indented lines, each ended by "\n". It
// carries no user name, password or proxy. Throws AccountArgumentError named
// "account" ("not a plain token") when the server host, hub, server name or
// SNI name is not a plain token; nothing should be written then.
std::string buildAccountFile(const AccountSpec& account);

// The connect script, 12 lines (13 with a size option). `accountFileName` is
// the connection setting file as the script names it: without a directory
// (any directory part is dropped), since vpncmd runs in that directory.
std::vector<VpncmdLine> buildConnectScript(const AccountSpec& account, std::string_view accountFileName);

// Microseconds since the Unix epoch on the wall clock: the stamp that pairs
// the two file names of one run.
std::int64_t currentFileStamp();
// "qb-account-<stamp>.vpn"
std::string accountFileName(std::int64_t stamp);
// "vpncmd-<stamp>.txt"
std::string connectScriptFileName(std::int64_t stamp);

}  // namespace qb::helper

#pragma once

// The text of the resolv.conf the helper writes while the VPN is connected,
// the checks that tell its own file from anybody else's, and the small file
// operations the DNS code needs on it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::helper {

// Every file the helper writes starts with these 31 bytes.
inline constexpr std::string_view kResolvConfMarker = "# Managed by quillbarrow-helper";

// The marker line, then "nameserver <address>" per server, each line ended
// by a line feed.
std::string managedResolvConf(const std::vector<std::string>& servers);

// Whether `bytes` start with the marker.
bool isManagedResolvConf(std::string_view bytes);

// Whether `bytes` are exactly a file the helper writes, with at least one
// server, each of them an IP address.
bool isHelperBody(std::string_view bytes);

// Whether any line has a "nameserver" entry with a value.
bool namesNameserver(std::string_view bytes);

// An IPv4 or IPv6 address as inet_pton reads one.
bool isIpAddressText(std::string_view text);

// The whole file at `path` (through links), or none when nothing is there.
// Throws std::system_error for any other failure.
std::optional<std::string> readFileIfExists(const std::string& path);

// Writes `content` to `path` in place (through a link to its target, created
// with mode 644 when missing), flushed to disk. Throws std::system_error.
void writeFileInPlace(const std::string& path, std::string_view content);

}  // namespace qb::helper

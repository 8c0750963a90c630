#pragma once

// Which server names, dial targets and edge addresses a connect may use: only
// the service's own, unless the operator lifted the policy for testing.

#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The two domains under which every server name of the service lies.
const std::vector<std::string>& serverDomains();

// Lower-cased: a built-in name, or a name with at least one label under a
// server domain. IPv4 literals are refused.
bool isAllowedServerName(std::string_view name);
// An IPv4 literal must be a public unicast address; anything else an
// allowed server name.
bool isAllowedDial(std::string_view dial);
// An IPv4 address in its exact dotted form (no other spelling of it).
bool isDottedIpv4(std::string_view text);
// An IPv4 address in its exact dotted form, outside every private, shared,
// loopback, link-local, benchmark, multicast and reserved range.
bool isPublicUnicastIpv4(std::string_view text);

class HostPolicy {
 public:
  explicit HostPolicy(bool allowAnyHost = false) : _allowAnyHost(allowAnyHost) {}

  bool allowAnyHost() const noexcept { return _allowAnyHost; }

  bool name(std::string_view text) const { return _allowAnyHost || isAllowedServerName(text); }
  bool dial(std::string_view text) const { return _allowAnyHost || isAllowedDial(text); }
  bool publicIp(std::string_view text) const { return _allowAnyHost || isPublicUnicastIpv4(text); }

 private:
  bool _allowAnyHost;
};

}  // namespace qb

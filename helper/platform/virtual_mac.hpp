#pragma once

// Which MAC the tunnel adapter presents to the VPN server's DHCP: one derived
// from the installation's identity (the same machine looks the same from
// session to session), a random one when no usable identity exists, and a
// fresh random one after a session in which DHCP gave no lease.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qb::helper {

using Mac = std::array<std::uint8_t, 6>;

// Lowest bit of the first byte cleared (not multicast), second-lowest set
// (locally administered).
Mac localUnicast(const Mac& bytes);

// The MAC derived from an install id; none when the id has fewer than 16
// UTF-8 bytes or is blank.
std::optional<Mac> virtualMac(std::string_view installId);

// Six uniformly random bytes from `nextByte`, made locally administered unicast.
Mac randomVirtualMac(const std::function<std::uint8_t()>& nextByte);
// randomVirtualMac over the process's cryptographically secure source.
Mac secureRandomMac();

std::string macColons(const Mac& mac);  // "02:1a:..." lower case
std::string macDashes(const Mac& mac);  // "02-1A-..." upper case
std::string macHex(const Mac& mac);     // "021a..." twelve lower-case digits

class VirtualMacPolicy {
 public:
  // An empty reader means there is no install id to read; a reader that
  // throws failed.
  using InstallIdReader = std::function<std::string()>;
  using RandomMacMaker = std::function<Mac()>;

  explicit VirtualMacPolicy(InstallIdReader installIdReader, RandomMacMaker randomMac = secureRandomMac);

  // The MAC to use now, or none to leave the adapter's MAC as it is.
  std::optional<Mac> mac();
  // After a session without a lease: a fresh random MAC wins from now on.
  Mac noteNoLease();

  // The install id could not be read: mac() leaves the adapter alone.
  bool installIdUnreadable() const noexcept { return _installIdFailed; }
  // A random MAC stands in for an unusable install id.
  bool randomFallback() const noexcept { return _runMac.has_value() && !_override; }
  // A one-off random MAC after a session without a lease.
  bool oneOff() const noexcept { return _override.has_value(); }

 private:
  InstallIdReader _installIdReader;
  RandomMacMaker _randomMac;
  std::optional<Mac> _override;
  std::optional<Mac> _runMac;
  bool _installIdFailed = false;
};

}  // namespace qb::helper

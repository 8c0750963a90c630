#pragma once

#include <optional>
#include <string>

namespace qb::helper {

// The host's way out to the internet: the default route's gateway and device.
struct PhysicalRoute {
  std::optional<std::string> gateway;  // dotted IPv4; none when on-link
  std::string device;
  std::optional<std::string> source;  // the device's primary global address

  // A missing source on either side matches any source.
  bool operator==(const PhysicalRoute& other) const;

  // "PhysicalRoute(<gateway or on-link> dev <device>[ src <source>])"
  std::string toString() const;

  // Words for how the route changed from `previous` to this one; never an address.
  std::string logChange(const PhysicalRoute& previous) const;
};

}  // namespace qb::helper

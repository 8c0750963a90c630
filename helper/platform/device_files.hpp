#pragma once

// The few device files the device state reads (sysfs, power-profile sources),
// behind an interface so tests can stand in a fake tree.

#include <string>
#include <vector>

namespace qb::helper {

class DeviceFiles {
 public:
  virtual ~DeviceFiles() = default;
  // The whole file as UTF-8 text; throws when it cannot be read.
  virtual std::string read(const std::string& path) = 0;
  // Entry names of a directory (last path segment, links not followed, in
  // listing order); throws when it cannot be listed.
  virtual std::vector<std::string> list(const std::string& directory) = 0;
};

}  // namespace qb::helper

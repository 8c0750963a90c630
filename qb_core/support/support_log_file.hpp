#pragma once

// One log file taken into a support package: its name, its bytes and whether
// its source cut it.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb {

struct SupportLogFile {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool truncated = false;

  // A map whose "name" is text and "data" a byte array (a list of integers
  // 0..255); "truncated" counts only as the boolean true. Anything else gives
  // none.
  static std::optional<SupportLogFile> fromMap(const boost::json::value& value);

  friend bool operator==(const SupportLogFile&, const SupportLogFile&) = default;
};

}  // namespace qb

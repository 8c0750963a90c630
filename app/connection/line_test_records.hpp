#pragma once

// What the line test learns of the connect road: the server it measures and
// the path probe's answer (LineTestSteps finds both).

#include <optional>
#include <string>

#include "qb_core/speed/line_check.hpp"

namespace qb::app {

// The server a line test measures, as `ConnectionController::lineTestTarget`
// chose it.
struct LineTestTarget {
  // The server was set by the user (not Automatic).
  bool manual = false;
  LineTestSource source = LineTestSource::ranking;
  std::optional<std::string> serverId;
  // The server's display name.
  std::optional<std::string> label;
  // An IPv4 dial address of the server from the ranking; none when the
  // ranking holds only names for it.
  std::optional<std::string> address;
  bool operator==(const LineTestTarget&) const = default;
};

// A path probe's answer: `mtu` is the largest size that passed, none when
// no echo came back.
struct LineTestPathAnswer {
  std::optional<int> mtu;
  bool operator==(const LineTestPathAnswer&) const = default;
};

}  // namespace qb::app

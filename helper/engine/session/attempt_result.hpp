#pragma once

// How one connection attempt ends, and so how a run goes on: connected goes
// on to supervision, rejected ends the run, failed moves to the next entry,
// cancelled stops without a result. Declared in this order; callers compare.

#include <optional>
#include <string>

#include "helper/softether/session_info.hpp"

namespace qb::helper {

enum class Outcome { connected, rejected, failed, cancelled };

struct AttemptResult {
  Outcome outcome = Outcome::failed;
  // The error code and text clients see; none for connected and cancelled.
  std::optional<std::string> code;
  std::optional<std::string> message;
  // Only for "no DHCP lease from the VPN".
  bool noDhcp = false;
  // The VPN client's session facts when the tunnel came up.
  std::optional<SessionInfo> info;

  static AttemptResult connected(std::optional<SessionInfo> info = std::nullopt) {
    return {Outcome::connected, std::nullopt, std::nullopt, false, std::move(info)};
  }
  static AttemptResult cancelled() {
    return {Outcome::cancelled, std::nullopt, std::nullopt, false, std::nullopt};
  }
  static AttemptResult rejected(std::string code, std::string message) {
    return {Outcome::rejected, std::move(code), std::move(message), false, std::nullopt};
  }
  static AttemptResult failed(std::string code, std::string message, bool noDhcp = false) {
    return {Outcome::failed, std::move(code), std::move(message), noDhcp, std::nullopt};
  }
};

}  // namespace qb::helper

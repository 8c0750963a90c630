#pragma once

// The part of the helper's environment configuration that the IPC server
// needs: who may use the socket, and whether the host policy is lifted.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/ipc/server/peer_policy.hpp"

namespace qb::helper {

struct HelperConfig {
  PeerPolicy peerPolicy;
  bool allowAnyHost = false;

  // Reads one environment variable; none when unset.
  using Getenv = std::function<std::optional<std::string>(const char* name)>;

  // Never fails: unusable values take their defaults. The two switches are on
  // only when exactly "1".
  static HelperConfig fromEnvironment();
  static HelperConfig fromEnvironment(const Getenv& getenv);
};

// An integer with blanks around it ignored, an optional sign and an optional
// "0x" prefix for hexadecimal; none for anything else.
std::optional<std::int64_t> parseEnvInteger(std::string_view text);

}  // namespace qb::helper

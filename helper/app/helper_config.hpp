#pragma once

// The helper's configuration, read once from the environment at start. The
// environment is outside input: a value the helper cannot use gives the
// default and a warning (logged once the logger exists), never a start with
// a wider policy than the one asked for.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/ipc/server/peer_policy.hpp"
#include "helper/util/helper_logger.hpp"

namespace qb::helper {

struct HelperConfig {
  static constexpr const char* kDefaultSocketPath = "/run/quillbarrow/helper.sock";
  static constexpr const char* kDefaultSoftetherDir = "/opt/quillbarrow/vpnclient";
  static constexpr const char* kDefaultRunDir = "/run/quillbarrow";
  static constexpr const char* kDefaultStateDir = "/var/lib/quillbarrow";
  // The management port of the service's own client build.
  static constexpr int kDefaultManagementPort = 9930;
  // Longest directory path taken; a longer one gives the default.
  static constexpr std::size_t kMaxPathLength = 1024;
  // Longest socket path a Unix socket address holds (without its NUL).
  static constexpr std::size_t kMaxSocketPathLength = 107;

  std::string socketPath = kDefaultSocketPath;
  std::string softetherDir = kDefaultSoftetherDir;
  std::string runDir = kDefaultRunDir;
  std::string stateDir = kDefaultStateDir;
  LogLevel logLevel = LogLevel::info;
  PeerPolicy peerPolicy;
  bool allowAnyHost = false;
  // A failed install of the management-port guard is only a warning.
  bool allowNoRpcGuard = false;
  // The port the VPN client's management service listens on.
  int managementPort = kDefaultManagementPort;
  // What could not be used, one line each, for the log.
  std::vector<std::string> warnings;

  std::string privateDir() const { return runDir + "/private"; }
  std::string sessionOwnerFile() const { return stateDir + "/session-owner"; }
  std::string lastOwnerFile() const { return sessionOwnerFile() + ".last"; }
  std::string killSwitchIntentFile() const { return stateDir + "/killswitch-intent.json"; }
  std::string killSwitchRulesFile() const { return stateDir + "/killswitch.nft"; }
  // Where a lift that could not clear the stored intent is recorded.
  std::string killSwitchLiftedFile() const { return runDir + "/killswitch-lifted"; }
  std::string installSecretFile() const { return stateDir + "/install-secret"; }
  std::string macInstallIdFile() const { return stateDir + "/mac-install-id"; }
  std::string fragMemoryFile() const { return stateDir + "/frag-memory.json"; }
  std::string clientLogDir() const { return softetherDir + "/client_log"; }

  // Reads one environment variable; none when unset.
  using Getenv = std::function<std::optional<std::string>(const char* name)>;

  // Never fails: unusable values take their defaults. The switches are on
  // only when exactly "1".
  static HelperConfig fromEnvironment();
  static HelperConfig fromEnvironment(const Getenv& getenv);
};

// An integer with blanks around it ignored, an optional sign and an optional
// "0x" prefix for hexadecimal; none for anything else.
std::optional<std::int64_t> parseEnvInteger(std::string_view text);

// A level name in any case ("debug", "info", "warn", "error"); none for
// anything else.
std::optional<LogLevel> parseLogLevel(std::string_view text);

// An environment value as a log line may show it: at most a few dozen
// characters, anything but printable ASCII as '?'.
std::string shownEnvValue(std::string_view value);

}  // namespace qb::helper

#pragma once

// The management-port guard: the nftables table "inet quillbarrow_guard"
// refuses, with a TCP reset, every local connection to the VPN client's
// management port (9930 for the service's client build) and to the CDN
// bridge's port from a process that does not run as root. Installed at
// start-up, removed at stop.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

class RpcGuardException : public std::runtime_error {
 public:
  explicit RpcGuardException(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "RpcGuardException(<message>)"
  std::string toString() const { return "RpcGuardException(" + message() + ")"; }
};

// The guard rule set for the management port and `extraPorts`. Throws
// NftRuleArgumentError ("ports") for a port outside 1..65535. Like the kill
// switch's, it keeps the table and its hooked chain and flushes their rules
// in the same transaction, so a reload never leaves the port open.
std::string buildGuardRuleset(const std::vector<int>& extraPorts, int managementPort = 9930);

class NftRpcGuard {
 public:
  static constexpr const char* kTable = "quillbarrow_guard";
  static constexpr int kManagementPort = 9930;

  // `allowNoGuard`: QUILLBARROW_ALLOW_NO_RPC_GUARD is "1"; a guard that cannot
  // be installed is then logged instead of raised. `managementPort`: the port
  // the VPN client build listens on. Throws NftRuleArgumentError for a port
  // outside 1..65535.
  NftRpcGuard(std::shared_ptr<CommandRunner> runner, LinuxPaths paths, Log log, bool allowNoGuard,
              std::optional<int> bridgePort = std::nullopt, int managementPort = kManagementPort);

  // Writes and loads the guard. Throws RpcGuardException unless allowNoGuard.
  boost::asio::awaitable<void> install();
  // Installs the guard again when it is missing or lost its rules.
  boost::asio::awaitable<void> ensure();
  // Records the CDN bridge's port (none: forgets it) and installs again. A
  // port outside 1..65535 throws NftRuleArgumentError and is not recorded.
  boost::asio::awaitable<void> setBridgePort(std::optional<int> port);
  // Deletes the guard table; never throws. The rule file stays.
  boost::asio::awaitable<void> remove();

  std::optional<int> bridgePort() const { return _bridgePort; }
  int managementPort() const { return _managementPort; }
  bool allowNoGuard() const { return _allowNoGuard; }
  std::string guardFile() const { return _paths.privateDir + "/guard.nft"; }

 private:
  boost::asio::awaitable<void> _load();

  std::shared_ptr<CommandRunner> _runner;
  LinuxPaths _paths;
  Log _log;
  bool _allowNoGuard;
  std::optional<int> _bridgePort;
  int _managementPort;
};

}  // namespace qb::helper

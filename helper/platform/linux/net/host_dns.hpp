#pragma once

// The host's DNS while the tunnel is up: through systemd-resolved when it
// answers, else a managed /etc/resolv.conf.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/linux/linux_paths.hpp"
#include "helper/platform/linux/net/dns_holds.hpp"
#include "helper/platform/linux/net/host_change_store.hpp"
#include "helper/platform/linux/net/resolv_conf_dns.hpp"
#include "helper/platform/linux/net/resolved_dns.hpp"
#include "helper/platform/step_limit.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

class HostDns {
 public:
  HostDns(CommandRunner& runner, const LinuxPaths& paths, FindProgram programLookup, HostChangeStore& store,
          Log log);
  HostDns(const HostDns&) = delete;
  HostDns& operator=(const HostDns&) = delete;

  // Throws NetworkSetupException when DNS cannot be changed.
  boost::asio::awaitable<void> checkSetup();
  // The private directory and whether systemd-resolved answers, for the
  // next `apply` only; changes nothing of the host's DNS.
  boost::asio::awaitable<void> plan();
  boost::asio::awaitable<void> apply(std::vector<std::string> servers, StepLimit limit);
  // Releases the holds too, and removes the backstops last (a failed
  // removal throws, after the rest was put back).
  boost::asio::awaitable<void> restore();
  // The tunnel is down: the resolvers the last apply wrote are held off the
  // physical network until release (nothing when DNS is not applied).
  boost::asio::awaitable<void> hold();
  boost::asio::awaitable<void> release();
  // The start-up undo of the resolver file an earlier run left.
  boost::asio::awaitable<void> recoverAfterCrash();
  // The start-up undo of the adapter's systemd-resolved settings and of the
  // other links' settings `storedLinks` (read by storedResolvedLinks).
  boost::asio::awaitable<void> revertResolvedAfterCrash(std::vector<std::string> storedLinks = {});
  // The link settings a crashed run recorded; read before the lane recovery
  // deletes the record.
  std::vector<std::string> storedResolvedLinks() const;
  // The start-up undo of the holds a crashed run left.
  boost::asio::awaitable<void> removeLeftoverHolds();

  bool resolvedInUse() const { return _resolved.inUse(); }

 private:
  CommandRunner& _runner;
  const LinuxPaths& _paths;
  ResolvedDns _resolved;
  ResolvConfDns _file;
  DnsHolds _holds;
  std::vector<std::string> _applied;  // the servers the last apply wrote
  // What `plan` found: systemd-resolved answers.
  std::optional<bool> _planned;
};

}  // namespace qb::helper

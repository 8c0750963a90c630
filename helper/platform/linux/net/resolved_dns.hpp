#pragma once

// DNS through systemd-resolved: the tunnel adapter's servers and a "~."
// routing domain set with resolvectl, and reverted again. Meanwhile LLMNR
// and mDNS are off on every other link, or single-label names would still
// be multicast on the physical networks, and so is their DNS default route,
// or resolved would send ordinary look-ups to their own servers while the
// adapter is gone, and so are their search and routing domains, which
// outrank the adapter's "~." for the names under them; what each link had
// is recorded in the host change record and put back.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/platform/linux/net/host_change_store.hpp"
#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/step_limit.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

class ResolvedDns {
 public:
  static constexpr std::chrono::seconds kProbeLimit{5};

  ResolvedDns(CommandRunner& runner, FindProgram programLookup, HostChangeStore& store, Log log);
  ResolvedDns(const ResolvedDns&) = delete;
  ResolvedDns& operator=(const ResolvedDns&) = delete;

  // Whether resolvectl is installed and answers.
  boost::asio::awaitable<bool> available();
  // On a failure the adapter is reverted and NetworkSetupException (networkd
  // manages the adapter) or NetworkStepFailed is raised.
  boost::asio::awaitable<void> apply(const std::vector<std::string>& servers, StepLimit limit);
  // Reverts the adapter's settings and flushes the caches when this object
  // set them, and puts back the other links' LLMNR, mDNS and default route.
  boost::asio::awaitable<void> restore();
  // The start-up undo: reverts the adapter's settings when resolved answers,
  // and puts back the link settings `stored` (the record a crashed run left).
  boost::asio::awaitable<void> revertAfterCrash(std::vector<std::string> stored = {});

  bool inUse() const { return _inUse; }
  // The settings are known not to be ours (the managed file was in use).
  void forget() { _inUse = false; }

 private:
  // Logs the failed `subcommand`, reverts the link and throws.
  boost::asio::awaitable<void> _fail(std::string subcommand, CommandResult result,
                                     std::chrono::nanoseconds revertTimeout);
  boost::asio::awaitable<CommandResult> _resolvectl(
      std::vector<std::string> args, std::chrono::nanoseconds timeout = std::chrono::seconds(30));
  // LLMNR, mDNS and the DNS default route off on every link but the
  // adapter, each recorded first.
  boost::asio::awaitable<void> _quietOtherLinks(std::function<std::chrono::nanoseconds()> nextLimit);
  // The search and routing domains off on every link but the adapter, each
  // recorded first.
  boost::asio::awaitable<void> _clearOtherDomains(std::function<std::chrono::nanoseconds()> nextLimit);
  // Puts back every recorded link setting and forgets it.
  boost::asio::awaitable<void> _restoreLinks();

  CommandRunner& _runner;
  FindProgram _programLookup;
  HostChangeStore& _store;
  Log _log;
  bool _inUse = false;
};

}  // namespace qb::helper

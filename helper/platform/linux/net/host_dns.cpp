#include "helper/platform/linux/net/host_dns.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/resolv_conf.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/util/root_file.hpp"

namespace qb::helper {

HostDns::HostDns(CommandRunner& runner, const LinuxPaths& paths, FindProgram programLookup,
                 HostChangeStore& store, Log log)
    : _runner(runner),
      _paths(paths),
      _resolved(runner, programLookup, log),
      _file(runner, paths, programLookup, store, log) {}

boost::asio::awaitable<void> HostDns::checkSetup() {
  bool cannotWrite = false;
  try {
    co_await ensureStateDir(_runner, _paths);
    std::string probe = _paths.stateDir + "/.write-test";
    writeNewFile(probe, "");
    std::filesystem::remove(probe);
  } catch (const std::system_error&) {
    cannotWrite = true;
  }
  if (!cannotWrite) co_return;
  // resolvectl needs no file of ours.
  bool resolved = co_await _resolved.available();
  if (resolved) co_return;
  throw NetworkSetupException("the helper cannot write to " + _paths.stateDir + ": DNS cannot be changed");
}

boost::asio::awaitable<void> HostDns::apply(std::vector<std::string> servers, StepLimit limit) {
  // Each server becomes a resolvectl argument or a resolv.conf line: a line
  // feed or an option word there would change what the host resolves with.
  for (const auto& server : servers) {
    if (!isIpAddressText(server))
      throw std::invalid_argument("not an IP address for DNS: \"" + server + "\"");
  }
  if (servers.empty()) co_return;
  // A plan is good for one apply.
  const auto planned = std::exchange(_planned, std::nullopt);
  bool resolved = false;
  if (planned) {
    resolved = *planned;
  } else {
    co_await ensurePrivateDir(_runner, _paths);
    resolved = co_await _resolved.available();
  }
  if (resolved) {
    co_await _resolved.apply(servers, limit);
  } else {
    _resolved.forget();
    co_await _file.apply(servers);
  }
}

boost::asio::awaitable<void> HostDns::plan() {
  _planned.reset();
  co_await ensurePrivateDir(_runner, _paths);
  _planned = co_await _resolved.available();
}

boost::asio::awaitable<void> HostDns::restore() {
  _planned.reset();
  co_await _resolved.restore();
  co_await _file.restore();
}

boost::asio::awaitable<void> HostDns::recoverAfterCrash() {
  // A stored original means the managed file, not resolved, held the DNS.
  if (_file.hasStoredOriginal()) _resolved.forget();
  co_await _file.recoverAfterCrash();
}

boost::asio::awaitable<void> HostDns::revertResolvedAfterCrash() { co_await _resolved.revertAfterCrash(); }

}  // namespace qb::helper

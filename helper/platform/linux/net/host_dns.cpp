#include "helper/platform/linux/net/host_dns.hpp"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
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
      _resolved(runner, programLookup, store, log),
      _file(runner, paths, programLookup, store, log),
      _holds(runner, store, log) {}

boost::asio::awaitable<void> HostDns::checkSetup() {
  bool cannotWrite = false;
  try {
    ensureStateDir(_paths);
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
    ensurePrivateDir(_paths);
    resolved = co_await _resolved.available();
  }
  // The backstops stand before the host's DNS names the resolvers.
  co_await _holds.backstop(servers);
  if (resolved) {
    co_await _resolved.apply(servers, limit);
  } else {
    _resolved.forget();
    co_await _file.apply(servers);
  }
  _applied = std::move(servers);
}

boost::asio::awaitable<void> HostDns::plan() {
  _planned.reset();
  ensurePrivateDir(_paths);
  _planned = co_await _resolved.available();
}

boost::asio::awaitable<void> HostDns::restore() {
  _planned.reset();
  _applied.clear();
  co_await _holds.release();
  std::exception_ptr failure;
  try {
    co_await _resolved.restore();
    co_await _file.restore();
  } catch (...) {
    failure = std::current_exception();
  }
  // Last, once the host's DNS no longer names the resolvers.
  co_await _holds.removeBackstops();
  if (failure) std::rethrow_exception(failure);
}

boost::asio::awaitable<void> HostDns::hold() {
  if (_applied.empty()) co_return;
  co_await _holds.hold(_applied);
}

boost::asio::awaitable<void> HostDns::release() { co_await _holds.release(); }

boost::asio::awaitable<void> HostDns::removeLeftoverHolds() { co_await _holds.removeLeftovers(); }

boost::asio::awaitable<void> HostDns::recoverAfterCrash() {
  // A stored original means the managed file, not resolved, held the DNS.
  if (_file.hasStoredOriginal()) _resolved.forget();
  co_await _file.recoverAfterCrash();
}

boost::asio::awaitable<void> HostDns::revertResolvedAfterCrash(std::vector<std::string> storedLinks) {
  co_await _resolved.revertAfterCrash(std::move(storedLinks));
}

std::vector<std::string> HostDns::storedResolvedLinks() const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(_paths.stateFile(), ec))) return {};
  std::ifstream in(_paths.stateFile());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return readHostChangeRecord(text).resolvedLinks;
}

}  // namespace qb::helper

#include "helper/platform/linux/net/resolved_dns.hpp"

#include "helper/platform/network_errors.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "helper/util/command_limit.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

namespace {

constexpr std::chrono::seconds kDefaultCommandLimit{30};

}  // namespace

ResolvedDns::ResolvedDns(CommandRunner& runner, FindProgram programLookup, Log log)
    : _runner(runner), _programLookup(std::move(programLookup)), _log(std::move(log)) {}

boost::asio::awaitable<bool> ResolvedDns::available() {
  auto program = _programLookup("resolvectl");
  if (!program) co_return false;
  std::vector<std::string> args{"status"};
  RunOptions options;
  options.timeout = kProbeLimit;
  auto status = co_await _runner.run(*program, std::move(args), std::move(options));
  co_return status.ok();
}

boost::asio::awaitable<CommandResult> ResolvedDns::_resolvectl(std::vector<std::string> args,
                                                               std::chrono::nanoseconds timeout) {
  auto program = _programLookup("resolvectl").value_or("resolvectl");
  RunOptions options;
  options.timeout = timeout;
  co_return co_await _runner.run(std::move(program), std::move(args), std::move(options));
}

boost::asio::awaitable<void> ResolvedDns::apply(const std::vector<std::string>& servers, StepLimit limit) {
  _inUse = true;
  auto started = rt::LoopClock::now();
  auto nextLimit = [&]() -> std::chrono::nanoseconds {
    auto left = commandLimit(limit, rt::LoopClock::now() - started);
    return left ? *left : std::chrono::nanoseconds(kDefaultCommandLimit);
  };

  std::vector<std::string> dnsArgs{"dns", TunnelLink::kTunnelInterface};
  dnsArgs.insert(dnsArgs.end(), servers.begin(), servers.end());
  auto dns = co_await _resolvectl(std::move(dnsArgs), nextLimit());
  if (!dns.ok()) co_await _fail("dns", std::move(dns), nextLimit());

  // "~." routes every lookup to this link, not only its own domains.
  std::vector<std::string> domainArgs{"domain", TunnelLink::kTunnelInterface, "~."};
  auto domain = co_await _resolvectl(std::move(domainArgs), nextLimit());
  if (!domain.ok()) co_await _fail("domain", std::move(domain), nextLimit());

  std::vector<std::string> routeArgs{"default-route", TunnelLink::kTunnelInterface, "yes"};
  auto route = co_await _resolvectl(std::move(routeArgs), nextLimit());
  if (!route.ok()) {
    _log.warn("resolvectl default-route failed (exit code " + std::to_string(route.exitCode) +
              "); the routing domain is set");
  }

  std::vector<std::string> flushArgs{"flush-caches"};
  co_await _resolvectl(std::move(flushArgs), nextLimit());
}

boost::asio::awaitable<void> ResolvedDns::_fail(std::string subcommand, CommandResult result,
                                                std::chrono::nanoseconds revertTimeout) {
  std::string outcome = result.timedOut ? "timed out" : "failed";
  std::string detail =
      result.timedOut ? "killed at its limit" : "exit code " + std::to_string(result.exitCode);
  _log.warn("DNS not applied: resolvectl " + subcommand + " " + outcome + " (" + detail + ")");

  std::vector<std::string> revertArgs{"revert", TunnelLink::kTunnelInterface};
  co_await _resolvectl(std::move(revertArgs), revertTimeout);
  _inUse = false;

  if (result.stderr.find("is managed") != std::string::npos) {
    throw NetworkSetupException(
        "the tunnel adapter vpn_vpn is managed by systemd-networkd, which keeps its DNS settings: the VPN's "
        "DNS servers cannot be set (leave vpn_vpn unmanaged in the networkd configuration)");
  }
  throw NetworkStepFailed("the VPN's DNS servers could not be set (resolvectl " + subcommand + " " + outcome +
                          "): not connected");
}

boost::asio::awaitable<void> ResolvedDns::restore() {
  if (!_inUse) co_return;
  std::vector<std::string> revertArgs{"revert", TunnelLink::kTunnelInterface};
  co_await _resolvectl(std::move(revertArgs));
  std::vector<std::string> flushArgs{"flush-caches"};
  co_await _resolvectl(std::move(flushArgs));
  _inUse = false;
}

boost::asio::awaitable<void> ResolvedDns::revertAfterCrash() {
  bool resolved = co_await available();
  if (!resolved) co_return;
  // The program the probe found.
  auto program = _programLookup("resolvectl").value_or("resolvectl");
  std::vector<std::string> args{"revert", TunnelLink::kTunnelInterface};
  co_await _runner.run(std::move(program), std::move(args));
}

}  // namespace qb::helper

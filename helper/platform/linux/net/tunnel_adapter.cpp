/*
 * Configures the tunnel interface through `ip` and reads its state from sysfs. Bringing it up
 * checks the DHCP lease, then sends address, IPv4 routes and IPv6 guard routes as one batch and
 * judges the outcome line by line. Missing guard routes are accepted only when noIpv6 finds that
 * the machine has no IPv6. Bringing it down removes the same routes and the IPv4 addresses.
 */
#include "helper/platform/linux/net/tunnel_adapter.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "helper/platform/linux/net/dhcp_client.hpp"
#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/ip_batch.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "helper/util/command_limit.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string; none means that it could not be opened or read.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Only a whole non-negative number counts: "1500" with a newline gives 1500, while "12a", "-1", an
// overflowing value or a missing file gives 0.
std::int64_t readCounter(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return 0;
  auto trimmed = boost::algorithm::trim_copy(*text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size() || value < 0) return 0;
  return value;
}

std::string scrubbedError(const CommandResult& result) {
  return scrubNetworkIdentity(boost::algorithm::trim_copy(result.errorOutput));
}

}  // namespace

// True only on clear evidence: IPv6 is absent from the proc tree or its "all" switch reads 1. The
// ipv4 directory is checked first, because without it a missing ipv6 directory proves nothing. Any
// doubt gives false, which makes bringUp refuse the connection rather than go without the guard.
bool noIpv6(const std::string& procSysNet) {
  try {
    if (!fs::is_directory(procSysNet + "/ipv4")) return false;
    if (!fs::exists(procSysNet + "/ipv6")) return true;
    std::string disable = procSysNet + "/ipv6/conf/all/disable_ipv6";
    if (!fs::exists(disable)) return false;
    auto text = readSmallFile(disable);
    return text && boost::algorithm::trim_copy(*text) == "1";
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

TunnelAdapter::TunnelAdapter(CommandRunner& runner, const LinuxPaths& paths, Log log)
    : _runner(runner), _paths(paths), _log(std::move(log)) {}

boost::asio::awaitable<bool> TunnelAdapter::exists() {
  // With the error code given, a failed look-up counts as "no adapter" instead of throwing.
  std::error_code ec;
  co_return fs::is_directory(_paths.sysClassNet + "/" + TunnelLink::kTunnelInterface, ec);
}

boost::asio::awaitable<void> TunnelAdapter::setMac(Mac mac) {
  std::vector<std::string> args{"link",    "set",         "dev", TunnelLink::kTunnelInterface,
                                "address", macColons(mac)};
  auto result = co_await runIp(_runner, std::move(args));
  if (!result.ok()) throw std::runtime_error("ip link set vpn_vpn address failed");
}

boost::asio::awaitable<void> TunnelAdapter::setMtu(int mtu) {
  std::vector<std::string> args{
      "link", "set", "dev", TunnelLink::kTunnelInterface, "mtu", std::to_string(mtu)};
  auto result = co_await runIp(_runner, std::move(args));
  if (!result.ok())
    throw std::runtime_error("ip link mtu failed: " + boost::algorithm::trim_copy(result.errorOutput));
}

boost::asio::awaitable<TrafficCounters> TunnelAdapter::counters() {
  std::string statistics = _paths.sysClassNet + "/" + TunnelLink::kTunnelInterface + "/statistics/";
  co_return TrafficCounters{readCounter(statistics + "rx_bytes"), readCounter(statistics + "tx_bytes")};
}

// A throw from here leaves the commands that already succeeded in place; bringDown is what removes
// them.
boost::asio::awaitable<void> TunnelAdapter::bringUp(DhcpLease offered, StepLimit limit) {
  // The lease came from the network: nothing but checked addresses reaches `ip`.
  auto checked = acceptLease(std::move(offered), [this](std::string_view line) { _log.warn(line); });
  if (!checked) throw std::runtime_error("ip addr failed: the lease has no unicast IPv4 address");
  const DhcpLease& lease = *checked;
  const std::string dev = TunnelLink::kTunnelInterface;

  // One `ip` run for all of it. The flush keeps to IPv4 ("to 0.0.0.0/0"):
  // the adapter's IPv6 link-local address stays.
  std::vector<std::string> commands{
      "address flush dev " + dev + " to 0.0.0.0/0",
      "address replace " + lease.address + "/" + std::to_string(lease.prefixLength) + " dev " + dev};
  for (const auto& prefix : splitRoutePrefixes())
    commands.push_back("route replace " + prefix + (lease.router ? " via " + *lease.router : "") + " dev " +
                       dev);
  // Positions in `commands`: 0 is the flush, 1 the address, 2 and 3 the IPv4 routes, 4 and 5 the
  // guard routes. The checks below index the outcomes by these numbers, so a command added or
  // moved above must change this one too.
  constexpr std::size_t kGuardFrom = 4;
  for (const auto& prefix : ipv6GuardPrefixes()) commands.push_back("route replace unreachable " + prefix);

  // The whole run gets the step's limit, at least 1 s.
  StepLimit runLimit = limit ? commandLimit(limit, std::chrono::nanoseconds(0)) : std::nullopt;
  // This run stops at the first failed line, which is why the commands after a tolerated failure
  // are sent again below.
  auto batch = co_await runIpBatch(_runner, _paths, commands, false, runLimit);
  // A failed flush (nothing to flush on an old `ip`) does not matter: the rest runs.
  if (batch.complete && batch.firstFailed() == 0) {
    std::vector<std::string> rest(commands.begin() + 1, commands.end());
    auto again = co_await runIpBatch(_runner, _paths, std::move(rest), false, runLimit);
    // The flush's own line goes back in front, so the outcomes keep the positions of `commands`
    // after the shorter second run.
    again.lines.insert(again.lines.begin(), batch.lines.front());
    batch = std::move(again);
  }
  if (!batch.complete) {
    if (batch.run.timedOut)
      throw NetworkStepFailed("the tunnel's address and routes timed out (ip -batch): not connected");
    throw std::runtime_error("ip addr failed: " + scrubbedError(batch.run));
  }
  using Outcome = IpBatchLine::Outcome;
  // Starts at 1 because a failed flush is tolerated. A failed address or IPv4 route ends the
  // attempt, and its text is scrubbed before it goes into the exception.
  for (std::size_t i = 1; i < kGuardFrom; ++i) {
    if (batch.lines[i].outcome != Outcome::failed) continue;
    const std::string what = i == 1 ? "ip addr failed: " : "ip route failed: ";
    throw std::runtime_error(what + scrubNetworkIdentity(batch.lines[i].error));
  }
  // Both guard routes are tried, whatever the first gave.
  const bool firstRefused = batch.lines[kGuardFrom].outcome == Outcome::failed;
  bool refused = firstRefused;
  // The batch ended at the first guard route, so the second has not been tried yet. It is run
  // alone, but its success does not clear `refused`: one half of the IPv6 range would still be
  // open.
  if (firstRefused) {
    std::vector<std::string> last{commands.back()};
    auto second = co_await runIpBatch(_runner, _paths, std::move(last), false, runLimit);
    if (!second.complete && second.run.timedOut)
      throw NetworkStepFailed("the tunnel's address and routes timed out (ip -batch): not connected");
  } else {
    refused = batch.lines[kGuardFrom + 1].outcome == Outcome::failed;
  }
  if (!refused) co_return;
  // Asked only after a refusal, so a machine that accepts the guard routes gets them whatever its
  // IPv6 switch says.
  if (noIpv6(_paths.procSysNet)) {
    _log.info("no IPv6 on this machine: the IPv6 guard routes are not needed");
    co_return;
  }
  _log.warn("IPv6 guard not in place: ip -6 route replace unreachable failed (exit code " +
            std::to_string(batch.run.exitCode) + ")");
  throw NetworkStepFailed(
      "IPv6 could not be kept inside the tunnel (the unreachable routes for IPv6 were refused): not "
      "connected");
}

boost::asio::awaitable<void> TunnelAdapter::bringDown() {
  const std::string dev = TunnelLink::kTunnelInterface;
  // Every removal is tried, whatever the others give.
  std::vector<std::string> commands{
      "route del 0.0.0.0/1 dev " + dev,
      "route del 128.0.0.0/1 dev " + dev,
      "route del unreachable ::/1",
      "route del unreachable 8000::/1",
      "address flush dev " + dev + " to 0.0.0.0/0",
  };
  // Here the batch keeps going after a failed line, and the result is dropped: removing a route
  // that was never set is normal, for instance after a bringUp that failed halfway.
  co_await runIpBatch(_runner, _paths, std::move(commands), true);
}

}  // namespace qb::helper

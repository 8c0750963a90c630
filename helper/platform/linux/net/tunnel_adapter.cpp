#include "helper/platform/linux/net/tunnel_adapter.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "helper/platform/linux/net/dhcp_client.hpp"
#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "helper/util/command_limit.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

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
  return scrubNetworkIdentity(boost::algorithm::trim_copy(result.stderr));
}

}  // namespace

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
  std::error_code ec;
  co_return fs::is_directory(_paths.sysClassNet + "/" + TunnelLink::kTunnelInterface, ec);
}

boost::asio::awaitable<void> TunnelAdapter::setMac(Mac mac) {
  std::vector<std::string> args{"link", "set", "dev", TunnelLink::kTunnelInterface, "address", macColons(mac)};
  auto result = co_await runIp(_runner, std::move(args));
  if (!result.ok()) throw std::runtime_error("ip link set vpn_vpn address failed");
}

boost::asio::awaitable<void> TunnelAdapter::setMtu(int mtu) {
  std::vector<std::string> args{"link", "set", "dev", TunnelLink::kTunnelInterface, "mtu", std::to_string(mtu)};
  auto result = co_await runIp(_runner, std::move(args));
  if (!result.ok())
    throw std::runtime_error("ip link mtu failed: " + boost::algorithm::trim_copy(result.stderr));
}

boost::asio::awaitable<TrafficCounters> TunnelAdapter::counters() {
  std::string statistics = _paths.sysClassNet + "/" + TunnelLink::kTunnelInterface + "/statistics/";
  co_return TrafficCounters{readCounter(statistics + "rx_bytes"), readCounter(statistics + "tx_bytes")};
}

boost::asio::awaitable<void> TunnelAdapter::bringUp(DhcpLease offered, StepLimit limit) {
  // The lease came from the network: nothing but checked addresses reaches `ip`.
  auto checked = acceptLease(std::move(offered), [this](std::string_view line) { _log.warn(line); });
  if (!checked) throw std::runtime_error("ip addr failed: the lease has no unicast IPv4 address");
  const DhcpLease& lease = *checked;

  std::vector<std::string> flushArgs{"-4", "addr", "flush", "dev", TunnelLink::kTunnelInterface};
  co_await runIp(_runner, std::move(flushArgs));

  std::vector<std::string> addrArgs{
      "addr", "replace", lease.address + "/" + std::to_string(lease.prefixLength), "dev", TunnelLink::kTunnelInterface};
  auto addr = co_await runIp(_runner, std::move(addrArgs));
  if (!addr.ok()) throw std::runtime_error("ip addr failed: " + scrubbedError(addr));

  for (const auto& prefix : splitRoutePrefixes()) {
    std::vector<std::string> args{"route", "replace", prefix};
    if (lease.router) {
      args.push_back("via");
      args.push_back(*lease.router);
    }
    args.push_back("dev");
    args.push_back(TunnelLink::kTunnelInterface);
    auto route = co_await runIp(_runner, std::move(args));
    if (!route.ok()) throw std::runtime_error("ip route failed: " + scrubbedError(route));
  }

  auto guardStart = rt::LoopClock::now();
  std::optional<CommandResult> refused;
  for (const auto& prefix : ipv6GuardPrefixes()) {
    std::vector<std::string> args{"-6", "route", "replace", "unreachable", prefix};
    auto result =
        co_await runIp(_runner, std::move(args), commandLimit(limit, rt::LoopClock::now() - guardStart));
    if (!result.ok() && !refused) refused = result;
  }
  if (!refused) co_return;
  if (noIpv6(_paths.procSysNet)) {
    _log.info("no IPv6 on this machine: the IPv6 guard routes are not needed");
    co_return;
  }
  _log.warn(
      "IPv6 guard not in place: ip -6 route replace unreachable failed (" +
      (refused->timedOut ? std::string("timed out") : "exit code " + std::to_string(refused->exitCode)) +
      ")");
  throw NetworkStepFailed(
      std::string("IPv6 could not be kept inside the tunnel (the unreachable routes for IPv6 ") +
      (refused->timedOut ? "timed out" : "were refused") + "): not connected");
}

boost::asio::awaitable<void> TunnelAdapter::bringDown() {
  std::vector<std::vector<std::string>> steps{
      {"route", "del", "0.0.0.0/1", "dev", TunnelLink::kTunnelInterface},
      {"route", "del", "128.0.0.0/1", "dev", TunnelLink::kTunnelInterface},
      {"-6", "route", "del", "unreachable", "::/1"},
      {"-6", "route", "del", "unreachable", "8000::/1"},
      {"-4", "addr", "flush", "dev", TunnelLink::kTunnelInterface},
  };
  for (auto& args : steps) co_await runIp(_runner, std::move(args));
}

}  // namespace qb::helper

#include "helper/platform/linux/net/dhcp_client.hpp"

#include <arpa/inet.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "helper/platform/linux/net/dhcp_hook.hpp"
#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/util/redactor.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

// Wakes the lease wait when a file is written or renamed into the private
// directory, as the hook does with the lease: the wait reads the lease
// when it lands instead of at the next periodic check. Without inotify the
// wait only sleeps.
class LeaseDirWatch {
 public:
  LeaseDirWatch(const boost::asio::any_io_executor& executor, const std::string& directory)
      : _watch(executor) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (::inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ::close(fd);
      return;
    }
    _watch.assign(fd);
  }

  // Until the directory changes, at most `limit`.
  boost::asio::awaitable<void> wait(std::chrono::nanoseconds limit) {
    if (!_watch.is_open()) {
      co_await rt::sleepFor(limit);
      co_return;
    }
    bool broken = false;
    try {
      co_await rt::tryWithTimeout(_readable(), limit);
    } catch (const boost::system::system_error&) {
      broken = true;
    }
    if (broken) {
      _watch.close();
      co_await rt::sleepFor(limit);
      co_return;
    }
    // Read every queued event, so the next wait starts from a quiet watch.
    char events[4096];
    while (::read(_watch.native_handle(), events, sizeof events) > 0) {
    }
  }

 private:
  boost::asio::awaitable<bool> _readable() {
    co_await _watch.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    co_return true;
  }

  boost::asio::posix::stream_descriptor _watch;
};

// A dotted-quad unicast address: not 0.0.0.0/8, loopback, multicast or above.
bool isUnicastIpv4(const std::string& text) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  std::uint32_t first = ntohl(parsed.s_addr) >> 24;
  return first != 0 && first != 127 && first < 224;
}

std::optional<std::string> readLeaseText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void warnWith(const std::function<void(std::string_view)>& warn, std::string_view line) {
  if (warn) warn(line);
}

}  // namespace

// A discover every second until an offer comes, for as long as the lease
// wait lasts (20 s). A session with half-duplex connections carries the
// server's answers only once the VPN client's second connection is up,
// about a second after the session; the offer to a discover sent before it
// then waits in the server's queue until something wakes the session, 0.1
// to 0.5 s later, while a discover sent after it is answered at once. A
// discover sent again keeps its transaction id: a late offer still counts.
std::vector<std::string> dhcpClientArguments(const std::string& script, const std::string& pidFile) {
  return {"-f", "-i", TunnelLink::kTunnelInterface, "-s", script, "-p", pidFile, "-t", "20", "-T", "1",
          "-A", "5"};
}

std::optional<DhcpLease> acceptLease(DhcpLease lease, const std::function<void(std::string_view)>& warn) {
  if (!isUnicastIpv4(lease.address)) {
    warnWith(warn, "DHCP lease ignored: its address is not a unicast IPv4 address");
    return std::nullopt;
  }
  if (lease.prefixLength < 1 || lease.prefixLength > 32) {
    warnWith(warn, "DHCP lease: prefix length out of range, 24 used");
    lease.prefixLength = 24;
  }
  if (lease.router && !isUnicastIpv4(*lease.router)) {
    warnWith(warn, "DHCP lease: router dropped, not a unicast IPv4 address");
    lease.router.reset();
  }
  std::vector<std::string> servers;
  for (auto& server : lease.dnsServers) {
    if (isUnicastIpv4(server)) {
      servers.push_back(std::move(server));
    } else {
      warnWith(warn, "DHCP lease: DNS server dropped, not a unicast IPv4 address");
    }
  }
  lease.dnsServers = std::move(servers);
  return lease;
}

boost::asio::awaitable<void> stopProcess(std::shared_ptr<ManagedProcess> process,
                                         std::chrono::nanoseconds grace) {
  if (!process) co_return;
  process->kill(SIGTERM);
  auto exited = co_await rt::tryWithTimeout(process->exitCode(), grace);
  if (!exited) process->kill(SIGKILL);
}

DhcpClient::DhcpClient(CommandRunner& runner, const LinuxPaths& paths, FindProgram programLookup,
                       std::string ownExecutable, std::chrono::nanoseconds pollInterval, Log log)
    : _runner(runner),
      _paths(paths),
      _programLookup(std::move(programLookup)),
      _ownExecutable(std::move(ownExecutable)),
      _pollInterval(pollInterval),
      _log(std::move(log)) {}

DhcpClient::~DhcpClient() {
  _life.end();
  if (_process) _process->kill(SIGKILL);
}

boost::asio::awaitable<void> DhcpClient::start() {
  ensurePrivateDir(_paths);
  co_await stop();
  std::error_code ec;
  fs::remove(_leaseFile(), ec);
  _output.clear();
  _leaseSeenAt.reset();
  _hookSilenceLogged = false;

  auto program = _programLookup("udhcpc");
  if (!program) throw NetworkSetupException("udhcpc is not installed (package udhcpc)");

  std::vector<std::string> upArgs{"link", "set", TunnelLink::kTunnelInterface, "up"};
  co_await runIp(_runner, std::move(upArgs));

  StartOptions options;
  options.environment =
      std::map<std::string, std::string>{{"QB_DHCP_HOOK", "1"}, {"QB_DHCP_LEASE_FILE", _leaseFile()}};
  CommandRunner::LineHandler onLine = [this, life = _life.view()](const std::string& line) {
    if (life.alive()) _onOutput(line);
  };
  _process = co_await _runner.start(*program, dhcpClientArguments(_ownExecutable, _paths.dhcpPid()),
                                    std::move(onLine), std::move(options));
}

void DhcpClient::_onOutput(const std::string& line) {
  std::string scrubbed = scrubNetworkIdentity(line);
  _log.info("udhcpc: " + scrubbed);
  _output.push_back(scrubbed);
  while (_output.size() > kOutputLines) _output.pop_front();
  if (line.find("lease of ") != std::string::npos && !_leaseSeenAt) _leaseSeenAt = rt::LoopClock::now();
}

boost::asio::awaitable<std::optional<DhcpLease>> DhcpClient::waitForLease(std::chrono::nanoseconds limit,
                                                                          std::function<bool()> cancelled) {
  auto deadline = rt::LoopClock::now() + limit;
  std::optional<std::string> refusedText;  // warned about once, not at every poll
  // Set before the first look, so a lease written in between still wakes it.
  LeaseDirWatch watch(co_await boost::asio::this_coro::executor, _paths.privateDir);
  while (rt::LoopClock::now() < deadline) {
    if (cancelled && cancelled()) co_return std::nullopt;
    std::error_code ec;
    if (fs::exists(_leaseFile(), ec)) {
      auto text = readLeaseText(_leaseFile());
      if (text && text != refusedText) {
        if (auto raw = parseLeaseFile(*text)) {
          if (auto lease = acceptLease(std::move(*raw), [this](std::string_view line) { _log.warn(line); }))
            co_return lease;
          refusedText = text;
        }
      }
    }
    if (_leaseSeenAt && !_hookSilenceLogged && rt::LoopClock::now() - *_leaseSeenAt > kHookSilenceGrace) {
      _hookSilenceLogged = true;
      _log.error("udhcpc obtained a lease but the hook (" + _ownExecutable + ") did not record it in " +
                 _paths.privateDir + "/dhcp.env");
    }
    co_await watch.wait(_pollInterval);
  }
  std::string last;
  for (const auto& entry : _output) last += (last.empty() ? "" : " | ") + entry;
  _log.warn("no DHCP lease; last udhcpc output: " + (last.empty() ? std::string("(none)") : last));
  co_return std::nullopt;
}

boost::asio::awaitable<void> DhcpClient::stop() {
  auto process = std::move(_process);
  _process.reset();
  co_await stopProcess(std::move(process), kStopGrace);
}

}  // namespace qb::helper

/*
 * Keeps processes that do not run as root off the loopback management and bridge ports by loading
 * a small nftables table. A load turns the recorded ports into rule text, writes that to the guard
 * file and has nft read the file. install() wraps this path and decides whether a failure is
 * raised or only logged; ensure() and setBridgePort() load through it too. The bridge port is kept
 * in the object, so a later reinstall uses the one recorded last.
 */
#include "helper/platform/linux/firewall/nft_rpc_guard.hpp"

#include <boost/algorithm/string/trim.hpp>
#include <filesystem>
#include <set>
#include <system_error>

#include "helper/platform/linux/firewall/nft_kill_switch.hpp"
#include "helper/platform/linux/net/host_change_record.hpp"
#include "helper/util/root_file.hpp"

namespace qb::helper {

namespace fs = std::filesystem;

namespace {

void checkPort(int port) {
  if (port < 1 || port > 65535) {
    throw NftRuleArgumentError("ports", "not a port from 1 to 65535: " + std::to_string(port));
  }
}

}  // namespace

std::string buildGuardRuleset(const std::vector<int>& extraPorts, int managementPort) {
  checkPort(managementPort);
  // The set drops duplicates and sorts: 9930 with extra 8443 gives "{ 8443, 9930 }", while 9930
  // with extra 9930 gives plain "9930".
  std::set<int> ports{managementPort};
  for (int port : extraPorts) {
    checkPort(port);
    ports.insert(port);
  }
  std::string portText;
  for (int port : ports) portText += (portText.empty() ? "" : ", ") + std::to_string(port);
  if (ports.size() > 1) portText = "{ " + portText + " }";

  const std::string table = NftRpcGuard::kTable;
  std::string text;
  auto line = [&text](const std::string& l) { text += l + "\n"; };
  // Deleting and re-creating the table, even in one transaction, would let
  // a connection through while the kernel swaps the chain's hook.
  line("table inet " + table + " {");
  line("  chain output {");
  // Priority -20 runs ahead of the kill switch's output chain at -10. The accept policy does not
  // end the matter: packets let through here still meet that chain, whereas a reject here is
  // final.
  line("    type filter hook output priority -20; policy accept;");
  line("  }");
  line("}");
  // Flushing fails on a table that does not exist, so the block above declares it first. Without
  // the flush, each reload would append the reject rules again beside the old ones.
  line("flush table inet " + table);
  line("table inet " + table + " {");
  line("  chain output {");
  line("    type filter hook output priority -20; policy accept;");
  line("    ip daddr 127.0.0.0/8 tcp dport " + portText + " meta skuid != 0 reject with tcp reset");
  line("    ip6 daddr ::1 tcp dport " + portText + " meta skuid != 0 reject with tcp reset");
  line("  }");
  line("}");
  return text;
}

NftRpcGuard::NftRpcGuard(std::shared_ptr<CommandRunner> runner, LinuxPaths paths, Log log, bool allowNoGuard,
                         std::optional<int> bridgePort, int managementPort)
    : _runner(std::move(runner)),
      _paths(std::move(paths)),
      _log(std::move(log)),
      _allowNoGuard(allowNoGuard),
      _bridgePort(bridgePort),
      _managementPort(managementPort) {
  checkPort(managementPort);
}

boost::asio::awaitable<void> NftRpcGuard::_load() {
  std::error_code ec;
  fs::create_directories(_paths.privateDir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + _paths.privateDir);

  std::vector<int> extra;
  if (_bridgePort) extra.push_back(*_bridgePort);
  // The rule text is built before the write starts, so a bad port throws with the earlier file
  // untouched.
  writeRootFile(guardFile(), buildGuardRuleset(extra, _managementPort));

  std::vector<std::string> loadArgs{"-f", guardFile()};
  auto loaded = co_await _runner->run("nft", std::move(loadArgs));
  if (!loaded.ok()) {
    throw RpcGuardException(
        "could not restrict the vpnclient management port: " +
        (loaded.timedOut ? std::string("nft timed out") : boost::algorithm::trim_copy(loaded.errorOutput)));
  }
}

boost::asio::awaitable<void> NftRpcGuard::install() {
  std::optional<RpcGuardException> failure;
  try {
    co_await _load();
  } catch (const RpcGuardException& e) {
    // This handler must come before the std::exception one, which would also match and put a
    // second prefix on the message.
    failure = e;
  } catch (const std::exception& e) {
    failure.emplace(std::string("could not install the management port guard: ") + e.what());
  }
  if (!failure) co_return;
  if (!_allowNoGuard) throw *failure;
  _log.warn(failure->message() + " (continuing: QUILLBARROW_ALLOW_NO_RPC_GUARD)");
}

boost::asio::awaitable<void> NftRpcGuard::ensure() {
  bool present = false;
  try {
    std::vector<std::string> listArgs{"list", "table", "inet", kTable};
    auto listed = co_await _runner->run("nft", std::move(listArgs));
    // A table whose rules were flushed still lists successfully, so the listing must also show the
    // owner match that the reject rules carry.
    present = listed.ok() && listed.output.find("skuid") != std::string::npos;
  } catch (const std::exception&) {
    // Unreadable counts as missing: installing again is always safe.
  }
  if (present) co_return;
  _log.warn("the management port guard is missing; installing it again");
  co_await install();
}

boost::asio::awaitable<void> NftRpcGuard::setBridgePort(std::optional<int> port) {
  // A bad port kept here would make every later install fail and leave the
  // management port open; refuse it instead.
  if (port) checkPort(*port);
  // Recorded before the install, so the port is kept for the next attempt even when this one
  // throws.
  _bridgePort = port;
  co_await install();
}

boost::asio::awaitable<void> NftRpcGuard::remove() {
  try {
    std::vector<std::string> deleteArgs{"delete", "table", "inet", kTable};
    co_await _runner->run("nft", std::move(deleteArgs));
  } catch (const std::exception&) {
    // The stop goes on whatever nft answered.
  }
}

}  // namespace qb::helper

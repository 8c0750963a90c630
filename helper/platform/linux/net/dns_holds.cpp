#include "helper/platform/linux/net/dns_holds.hpp"

#include <arpa/inet.h>

#include <boost/algorithm/string/trim.hpp>
#include <optional>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/host_route_pins.hpp"
#include "helper/platform/linux/net/ip_output.hpp"

namespace qb::helper {

namespace {

bool isIpv6Address(const std::string& text) {
  in6_addr address{};
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The `ip` arguments that add ("replace") or delete the hold of `address`;
// none for a text that is no address.
std::optional<std::vector<std::string>> holdArgs(const std::string& verb, const std::string& address) {
  const std::string protocol = std::to_string(HostRoutePins::kPinProtocol);
  if (isIpv4Address(address))
    return std::vector<std::string>{"-4", "route", verb, "unreachable", address + "/32", "proto", protocol};
  if (isIpv6Address(address))
    return std::vector<std::string>{"-6", "route", verb, "unreachable", address + "/128", "proto", protocol};
  return std::nullopt;
}

}  // namespace

DnsHolds::DnsHolds(CommandRunner& runner, HostChangeStore& store, Log log)
    : _runner(runner), _store(store), _log(std::move(log)) {}

boost::asio::awaitable<void> DnsHolds::hold(std::vector<std::string> servers) {
  std::vector<std::string> wanted;
  for (const auto& server : servers)
    if (holdArgs("replace", server) && _store.record().dnsHolds.insert(server)) wanted.push_back(server);
  if (wanted.empty()) co_return;
  co_await _store.save();
  for (const auto& server : wanted) {
    auto result = co_await runIp(_runner, *holdArgs("replace", server));
    if (!result.ok())
      _log.warn("a resolver could not be held off the physical network: " +
                boost::algorithm::trim_copy(result.errorOutput));
  }
}

boost::asio::awaitable<void> DnsHolds::release() {
  const auto held = _store.record().dnsHolds.items();
  if (held.empty()) co_return;
  for (const auto& server : held) co_await runIp(_runner, *holdArgs("del", server));
  _store.record().dnsHolds.clear();
  co_await _store.save();
}

boost::asio::awaitable<void> DnsHolds::removeLeftovers() {
  const std::string protocol = std::to_string(HostRoutePins::kPinProtocol);
  for (const char* family : {"-4", "-6"}) {
    std::vector<std::string> showArgs{family, "route", "show", "type", "unreachable", "proto", protocol};
    auto shown = co_await runIp(_runner, std::move(showArgs));
    if (!shown.ok()) continue;
    for (const auto& raw : splitLines(shown.output)) {
      auto words = splitWords(raw);
      if (!words.empty() && words[0] == "unreachable") words.erase(words.begin());
      // A prefix with a length is no hold of ours.
      if (words.empty()) continue;
      auto args = holdArgs("del", words[0]);
      if (args && (*args)[0] == family) co_await runIp(_runner, std::move(*args));
    }
  }
}

}  // namespace qb::helper

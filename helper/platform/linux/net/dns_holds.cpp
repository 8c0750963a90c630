/*
 * Keeps look-ups to the tunnel's resolvers off the physical network by running `ip` and noting
 * each change in the host change record. Holds are unreachable routes in the main table, made by
 * hold and dropped by release; backstops are two rules and a route in a separate table, made by
 * backstop and dropped by removeBackstops. Both kinds are saved in the record before the first
 * command runs, so an interrupted run leaves an entry rather than an unknown route.
 * removeLeftovers works without the record, from what the system itself lists.
 */
#include "helper/platform/linux/net/dns_holds.hpp"

#include <arpa/inet.h>

#include <boost/algorithm/string/trim.hpp>
#include <optional>
#include <stdexcept>

#include "helper/platform/linux/net/host_commands.hpp"
#include "helper/platform/linux/net/host_route_pins.hpp"
#include "helper/platform/linux/net/ip_output.hpp"

namespace qb::helper {

namespace {

bool isIpv6Address(const std::string& text) {
  in6_addr address{};
  // inet_pton stops at the first NUL, so without the search a text with more behind a NUL would
  // count as an address.
  return text.find('\0') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// The `ip` arguments that add ("replace") or delete the hold of `address`;
// none for a text that is no address.
std::optional<std::vector<std::string>> holdArgs(const std::string& verb, const std::string& address) {
  // The protocol number marks the route as the helper's own; removeLeftovers finds holds by it.
  const std::string protocol = std::to_string(HostRoutePins::kPinProtocol);
  if (isIpv4Address(address))
    return std::vector<std::string>{"-4", "route", verb, "unreachable", address + "/32", "proto", protocol};
  if (isIpv6Address(address))
    return std::vector<std::string>{"-6", "route", verb, "unreachable", address + "/128", "proto", protocol};
  return std::nullopt;
}

// The `ip` runs that make (`add`) or remove (`del`) the backstop of
// `address`, in that order; none for a text that is no address.
std::optional<std::vector<std::vector<std::string>>> backstopArgs(bool add, const std::string& address) {
  const bool v4 = isIpv4Address(address);
  if (!v4 && !isIpv6Address(address)) return std::nullopt;
  const std::string family = v4 ? "-4" : "-6";
  const std::string host = address + (v4 ? "/32" : "/128");
  const std::string table = std::to_string(DnsHolds::kBackstopTable);
  // Routes have "replace", which succeeds when the route exists; rules only have "add", so
  // repeating one fails with the message alreadyThere looks for.
  const std::string verb = add ? "add" : "del";
  std::vector<std::string> route{family,  "route", add ? "replace" : "del", "unreachable", host,
                                 "table", table};
  if (add) route.insert(route.end(), {"proto", std::to_string(HostRoutePins::kPinProtocol)});
  // Suppressing prefix length 0 discards a match on the default route only. A more specific route,
  // such as a /1 half of a split default, still answers; otherwise the search goes on to the next
  // rule, kBackstopPref.
  std::vector<std::string> throughTunnel{family,
                                         "rule",
                                         verb,
                                         "to",
                                         host,
                                         "lookup",
                                         "main",
                                         "suppress_prefixlength",
                                         "0",
                                         "pref",
                                         std::to_string(DnsHolds::kThroughTunnelPref)};
  std::vector<std::string> toBackstop{
      family, "rule", verb, "to", host, "lookup", table, "pref", std::to_string(DnsHolds::kBackstopPref)};
  // The unreachable route is there before a rule leads to it, and goes after.
  if (add) return std::vector<std::vector<std::string>>{route, throughTunnel, toBackstop};
  return std::vector<std::vector<std::string>>{throughTunnel, toBackstop, route};
}

// What `ip` says of a rule or route that is already there, or already gone.
bool alreadyThere(const CommandResult& result) {
  // The message text is what tells this harmless case from a real failure.
  return result.errorOutput.find("File exists") != std::string::npos;
}
bool alreadyGone(const CommandResult& result) {
  const auto& err = result.errorOutput;
  return err.find("No such file or directory") != std::string::npos ||
         err.find("No such process") != std::string::npos;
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
  // Cleared only after the deletions, so an interruption midway leaves the holds on record.
  _store.record().dnsHolds.clear();
  co_await _store.save();
}

boost::asio::awaitable<void> DnsHolds::backstop(const std::vector<std::string>& servers) {
  std::vector<std::string> wanted;
  for (const auto& server : servers)
    if (backstopArgs(true, server) && _store.record().dnsBackstops.insert(server)) wanted.push_back(server);
  if (wanted.empty()) co_return;
  co_await _store.save();
  for (const auto& server : wanted) {
    auto runs = *backstopArgs(true, server);
    for (auto& args : runs) {
      auto result = co_await runIp(_runner, std::move(args));
      // A step that is already in place counts as done, and the steps after it still run.
      if (result.ok() || alreadyThere(result)) continue;
      _log.warn("a resolver could not be kept off the physical network: " +
                boost::algorithm::trim_copy(result.errorOutput));
      // Later steps need the earlier ones. A rule to the backstop table without its route would
      // find nothing there and fall through to the main table; without the tunnel rule before it,
      // it would block the resolver even while the tunnel is up. The server stays recorded, so
      // removeBackstops also clears a partial set.
      break;
    }
  }
}

boost::asio::awaitable<void> DnsHolds::removeBackstops() {
  // Taken before the loop, because the loop erases from the record.
  const auto backed = _store.record().dnsBackstops.items();
  if (backed.empty()) co_return;
  std::optional<std::string> failure;
  for (const auto& server : backed) {
    bool removed = true;
    // A recorded text that is no address has nothing to remove.
    auto runs = backstopArgs(false, server).value_or(std::vector<std::vector<std::string>>{});
    for (auto& args : runs) {
      auto result = co_await runIp(_runner, std::move(args));
      // A failed run does not stop the remaining ones; it only keeps the server on record, so a
      // later call tries again.
      if (result.ok() || alreadyGone(result)) continue;
      removed = false;
      // Only the first failure is kept for the exception.
      if (!failure) failure = boost::algorithm::trim_copy(result.errorOutput);
    }
    if (removed) _store.record().dnsBackstops.erase(server);
  }
  // Saved before the throw, so the servers that were removed leave the stored record even when
  // another one failed.
  co_await _store.save();
  if (failure) throw std::runtime_error("a resolver's backstop could not be removed: " + *failure);
}

boost::asio::awaitable<void> DnsHolds::removeLeftovers() {
  const std::string protocol = std::to_string(HostRoutePins::kPinProtocol);
  // `ip` handles one address family at a time, so the whole clean-up runs once for each.
  for (const char* family : {"-4", "-6"}) {
    // Our rules go by their priorities, one per `del`.
    std::vector<std::string> rulesArgs{family, "rule", "show"};
    auto rules = co_await runIp(_runner, std::move(rulesArgs));
    const auto ruleLines = rules.ok() ? outputLines(rules.output) : std::vector<std::string>{};
    for (const auto& raw : ruleLines) {
      for (int pref : {kThroughTunnelPref, kBackstopPref}) {
        // The colon ends the priority in the listing, so 5090 does not match a rule at 50901. Two
        // rules at 5090 give two lines and so two deletions.
        if (!raw.starts_with(std::to_string(pref) + ":")) continue;
        std::vector<std::string> del{family, "rule", "del", "pref", std::to_string(pref)};
        co_await runIp(_runner, std::move(del));
      }
    }
    std::vector<std::string> flush{family, "route", "flush", "table", std::to_string(kBackstopTable)};
    co_await runIp(_runner, std::move(flush));

    std::vector<std::string> showArgs{family, "route", "show", "type", "unreachable", "proto", protocol};
    auto shown = co_await runIp(_runner, std::move(showArgs));
    // Without a listing there is nothing to go by for this family; the other one still gets its
    // turn.
    if (!shown.ok()) continue;
    for (const auto& raw : outputLines(shown.output)) {
      auto words = splitWords(raw);
      // The type may lead the line; once it is dropped, the destination is the first word.
      if (!words.empty() && words[0] == "unreachable") words.erase(words.begin());
      // A prefix with a length is no hold of ours.
      if (words.empty()) continue;
      auto args = holdArgs("del", words[0]);
      // holdArgs picks the family from the address itself, so this keeps a deletion within the
      // family being listed.
      if (args && (*args)[0] == family) co_await runIp(_runner, std::move(*args));
    }
  }
}

}  // namespace qb::helper

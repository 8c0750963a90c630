#include "helper/platform/linux/net/resolved_dns.hpp"

#include <algorithm>
#include <boost/algorithm/string/trim.hpp>
#include <cctype>
#include <utility>

#include "helper/platform/linux/net/ip_output.hpp"
#include "helper/platform/network_errors.hpp"
#include "helper/platform/tunnel_link.hpp"
#include "helper/util/command_limit.hpp"
#include "qb_core/runtime/clock.hpp"

namespace qb::helper {

namespace {

constexpr std::chrono::seconds kDefaultCommandLimit{30};

// One recorded link setting, "<link> <llmnr|mdns|default-route> <value>" or
// "<link> domain <domain>...", or none when the text is not one (a stored
// record is outside input: a link name or domain that starts like an option
// would be read as one by resolvectl).
struct LinkSetting {
  std::string link;
  std::string setting;
  std::string value;  // the domains separated by blanks
  std::string text() const { return link + " " + setting + " " + value; }
  // resolvectl's arguments that set it.
  std::vector<std::string> args() const {
    std::vector<std::string> out{setting, link};
    for (auto& word : splitWords(value)) out.push_back(std::move(word));
    return out;
  }
};

bool isLinkName(std::string_view name) {
  if (name.empty() || name.size() > 15) return false;
  if (!std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-' && c != '@' &&
        c != ':')
      return false;
  return true;
}

bool isSettingValue(std::string_view value) { return value == "yes" || value == "no" || value == "resolve"; }

// A search or routing domain as resolvectl lists it: "home.arpa", "~corp",
// "~.".
bool isDomainWord(std::string_view word) {
  if (word.empty() || word.size() > 255) return false;
  if (!std::isalnum(static_cast<unsigned char>(word[0])) && word[0] != '~') return false;
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != '~')
      return false;
  return true;
}

std::string joinWords(const std::vector<std::string>& words, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
  return out;
}

std::optional<LinkSetting> parseLinkSetting(std::string_view text) {
  auto words = splitWords(text);
  if (words.size() >= 3 && words[1] == "domain" && isLinkName(words[0])) {
    for (std::size_t i = 2; i < words.size(); ++i)
      if (!isDomainWord(words[i])) return std::nullopt;
    return LinkSetting{words[0], words[1], joinWords(words, 2)};
  }
  if (words.size() != 3 || !isLinkName(words[0]) ||
      (words[1] != "llmnr" && words[1] != "mdns" && words[1] != "default-route") || !isSettingValue(words[2]))
    return std::nullopt;
  return LinkSetting{words[0], words[1], words[2]};
}

// The links of `resolvectl llmnr` (mdns, default-route) output with their values:
// "Link 2 (eth0): yes".
std::vector<std::pair<std::string, std::string>> parseLinkValues(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : outputLines(output)) {
    auto open = line.find('(');
    auto close = line.find("):", open == std::string::npos ? 0 : open);
    if (!line.starts_with("Link ") || open == std::string::npos || close == std::string::npos) continue;
    auto name = line.substr(open + 1, close - open - 1);
    auto value = boost::algorithm::trim_copy(line.substr(close + 2));
    if (isLinkName(name) && isSettingValue(value)) out.emplace_back(name, value);
  }
  return out;
}

// The links of `resolvectl domain` output with their domains, for the links
// that have any: "Link 2 (eth0): home.arpa ~corp". A link with a domain this
// cannot read back exactly is left out, and named in `unreadable`.
std::vector<std::pair<std::string, std::string>> parseLinkDomains(std::string_view output,
                                                                  std::vector<std::string>& unreadable) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : outputLines(output)) {
    auto open = line.find('(');
    auto close = line.find("):", open == std::string::npos ? 0 : open);
    if (!line.starts_with("Link ") || open == std::string::npos || close == std::string::npos) continue;
    auto name = line.substr(open + 1, close - open - 1);
    auto words = splitWords(line.substr(close + 2));
    if (!isLinkName(name) || words.empty()) continue;
    if (!std::all_of(words.begin(), words.end(), [](const std::string& w) { return isDomainWord(w); })) {
      unreadable.push_back(name);
      continue;
    }
    out.emplace_back(name, joinWords(words, 0));
  }
  return out;
}

}  // namespace

ResolvedDns::ResolvedDns(CommandRunner& runner, FindProgram programLookup, HostChangeStore& store, Log log)
    : _runner(runner), _programLookup(std::move(programLookup)), _store(store), _log(std::move(log)) {}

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

  co_await _quietOtherLinks(nextLimit);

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

  if (result.errorOutput.find("is managed") != std::string::npos) {
    throw NetworkSetupException(
        "the tunnel adapter vpn_vpn is managed by systemd-networkd, which keeps its DNS settings: the VPN's "
        "DNS servers cannot be set (leave vpn_vpn unmanaged in the networkd configuration)");
  }
  throw NetworkStepFailed("the VPN's DNS servers could not be set (resolvectl " + subcommand + " " + outcome +
                          "): not connected");
}

boost::asio::awaitable<void> ResolvedDns::_quietOtherLinks(
    std::function<std::chrono::nanoseconds()> nextLimit) {
  // A link left as a DNS default route would answer ordinary look-ups
  // whenever the adapter is gone (while reconnecting): off with the rest.
  for (const char* setting : {"llmnr", "mdns", "default-route"}) {
    std::vector<std::string> listArgs{setting};
    auto listed = co_await _resolvectl(std::move(listArgs), nextLimit());
    if (!listed.ok()) {
      _log.warn(std::string("resolvectl ") + setting + " failed (exit code " +
                std::to_string(listed.exitCode) + "): other links keep it");
      continue;
    }
    std::vector<LinkSetting> changed;
    for (const auto& [link, value] : parseLinkValues(listed.output)) {
      if (value == "no" || link == "lo" || link == TunnelLink::kTunnelInterface) continue;
      LinkSetting entry{link, setting, value};
      // A value recorded earlier in this session is the one to put back.
      bool known = false;
      for (const auto& text : _store.record().resolvedLinks.items()) {
        auto old = parseLinkSetting(text);
        known = known || (old && old->link == link && old->setting == entry.setting);
      }
      if (!known) _store.record().resolvedLinks.insert(entry.text());
      changed.push_back(std::move(entry));
    }
    if (changed.empty()) continue;
    // Recorded before they are made, so that a crash from here on leaves a
    // record of what to put back.
    co_await _store.save();
    for (const auto& entry : changed) {
      std::vector<std::string> offArgs{entry.setting, entry.link, "no"};
      auto off = co_await _resolvectl(std::move(offArgs), nextLimit());
      if (!off.ok())
        _log.warn("resolvectl " + entry.setting + " " + entry.link + " no failed (exit code " +
                  std::to_string(off.exitCode) + ")");
    }
  }
  co_await _clearOtherDomains(nextLimit);
}

boost::asio::awaitable<void> ResolvedDns::_clearOtherDomains(
    std::function<std::chrono::nanoseconds()> nextLimit) {
  // A physical link's own domains outrank the adapter's "~.": names under
  // them, and single-label names completed with them as search domains,
  // would go to that link's servers, connected or not. They go for the
  // session and come back as they were.
  std::vector<std::string> listArgs{"domain"};
  auto listed = co_await _resolvectl(std::move(listArgs), nextLimit());
  if (!listed.ok()) {
    _log.warn("resolvectl domain failed (exit code " + std::to_string(listed.exitCode) +
              "): other links keep their domains");
    co_return;
  }
  std::vector<std::string> unreadable;
  std::vector<std::string> links;
  for (const auto& [link, domains] : parseLinkDomains(listed.output, unreadable)) {
    if (link == "lo" || link == TunnelLink::kTunnelInterface) continue;
    bool known = false;
    for (const auto& text : _store.record().resolvedLinks.items()) {
      auto old = parseLinkSetting(text);
      known = known || (old && old->link == link && old->setting == "domain");
    }
    if (!known) _store.record().resolvedLinks.insert(LinkSetting{link, "domain", domains}.text());
    links.push_back(link);
  }
  for (const auto& link : unreadable)
    if (link != "lo" && link != TunnelLink::kTunnelInterface)
      _log.warn("the domains of " + link + " cannot be recorded: it keeps them");
  if (links.empty()) co_return;
  co_await _store.save();
  for (const auto& link : links) {
    // An empty list clears the link's domains.
    std::vector<std::string> offArgs{"domain", link, ""};
    auto off = co_await _resolvectl(std::move(offArgs), nextLimit());
    if (!off.ok())
      _log.warn("resolvectl domain " + link + " failed (exit code " + std::to_string(off.exitCode) + ")");
  }
}

boost::asio::awaitable<void> ResolvedDns::_restoreLinks() {
  const auto recorded = _store.record().resolvedLinks.items();
  if (recorded.empty()) co_return;
  for (const auto& text : recorded) {
    auto entry = parseLinkSetting(text);
    if (!entry) continue;
    auto args = entry->args();
    // A link that is gone has nothing to put back; any other failure is said.
    auto back = co_await _resolvectl(std::move(args));
    if (!back.ok())
      _log.warn("resolvectl " + entry->text() + " failed (exit code " + std::to_string(back.exitCode) +
                "): not put back");
  }
  _store.record().resolvedLinks.clear();
  co_await _store.save();
}

boost::asio::awaitable<void> ResolvedDns::restore() {
  co_await _restoreLinks();
  if (!_inUse) co_return;
  std::vector<std::string> revertArgs{"revert", TunnelLink::kTunnelInterface};
  co_await _resolvectl(std::move(revertArgs));
  std::vector<std::string> flushArgs{"flush-caches"};
  co_await _resolvectl(std::move(flushArgs));
  _inUse = false;
}

boost::asio::awaitable<void> ResolvedDns::revertAfterCrash(std::vector<std::string> stored) {
  for (const auto& text : stored)
    if (auto entry = parseLinkSetting(text)) _store.record().resolvedLinks.insert(entry->text());
  bool resolved = co_await available();
  // Without resolved nothing can be put back now; the record keeps them for
  // the next restore.
  if (!resolved) co_return;
  co_await _restoreLinks();
  // The program the probe found.
  auto program = _programLookup("resolvectl").value_or("resolvectl");
  std::vector<std::string> args{"revert", TunnelLink::kTunnelInterface};
  co_await _runner.run(std::move(program), std::move(args));
}

}  // namespace qb::helper

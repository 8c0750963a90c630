/*
 * Finds options in an argument list and reads the small text formats their values use.
 * scanConnectOptions collects the raw texts through the two finders and judges none of them; the
 * readers below it are applied afterwards, when the values are interpreted. Nothing is kept
 * between calls, and malformed input is reported by an empty result or skipped, not by a fault
 * thrown here.
 */
#include "helper/tool/command_line.hpp"

#include <algorithm>
#include <charconv>

namespace qb::helper::qbctl {

bool hasArgument(const Args& args, std::string_view name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// The next argument is taken even if it looks like an option: "--server --cdn" gives the value
// "--cdn", and hasArgument still finds "--cdn" as a flag.
std::optional<std::string> optionValue(const Args& args, std::string_view name) {
  auto it = std::find(args.begin(), args.end(), name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return *std::next(it);
}

ConnectOptions scanConnectOptions(const Args& args) {
  ConnectOptions o;
  o.server = optionValue(args, "--server");
  // Looked up apart from the value: with "--server" as the last argument, server stays empty while
  // this is true.
  o.serverNamed = hasArgument(args, "--server");
  o.proxy = optionValue(args, "--proxy");
  o.cdn = hasArgument(args, "--cdn");
  o.killSwitch = hasArgument(args, "--kill-switch");
  o.publicDns = hasArgument(args, "--public-dns");
  o.tuning = optionValue(args, "--tuning");
  o.transports = optionValue(args, "--transports");
  o.rudpPorts = optionValue(args, "--rudp-ports");
  o.passBudget = optionValue(args, "--pass-budget");
  o.entries = hasArgument(args, "--entries");
  o.entriesValue = optionValue(args, "--entries");
  o.sizes = optionValue(args, "--sizes");
  return o;
}

std::optional<std::int64_t> readInteger(std::string_view text) noexcept {
  // from_chars takes a minus sign but no plus sign.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // An error code covers text without digits and overflow; the end check refuses trailing
  // characters, as in "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> splitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    auto comma = text.find(',');
    // Without a further comma the count is npos, so substr takes the whole rest. "a,,b" gives "a",
    // "" and "b", and "a," ends with an empty piece.
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

boost::json::object parseTuningArg(std::string_view value) {
  boost::json::object map;
  for (const auto& item : splitAtCommas(value)) {
    // Splits at the first "=", so "a=b=c" stores "b=c" under "a".
    auto eq = item.find('=');
    if (eq == std::string::npos) continue;
    // Both views point into item and last for this round; the map stores its own copies.
    const std::string_view key = std::string_view(item).substr(0, eq);
    const std::string_view text = std::string_view(item).substr(eq + 1);
    if (text == "true" || text == "false")
      map[key] = text == "true";
    else if (auto n = readInteger(text))
      map[key] = *n;
    else
      map[key] = text;
  }
  return map;
}

}  // namespace qb::helper::qbctl

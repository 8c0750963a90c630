/*
 * Turns the transport list a user typed into checked names, and those names into the request's
 * keys. parseTransportNames rejects bad input by throwing, and selectionKeys does no checking of
 * its own, so it relies on names that were parsed before.
 */
#include "qb_core/connection/transport_names.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "qb_core/engine/connect_request.hpp"

namespace qb {

namespace {

// The order here is the canonical one: it sets the order of the parsed result and of the choices
// in the error text.
constexpr std::string_view kTransportProtocolNames[] = {"tcp", "udp", "dns", "icmp"};

}  // namespace

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

std::vector<std::string> parseTransportNames(std::string_view text) {
  std::set<std::string> names;
  std::size_t start = 0;
  // The start may equal the size, after a trailing comma or for an empty text; substr then gives
  // an empty piece rather than throwing.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string name;
    auto first = piece.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
      auto last = piece.find_last_not_of(" \t\r\n");
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which non-ASCII bytes can have.
      for (char c : piece.substr(first, last - first + 1))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Empty pieces are dropped, so "tcp,,udp" is accepted while "," ends with no names and is
    // refused below.
    if (!name.empty()) names.insert(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<std::string> unknown;
  for (const auto& n : names)
    if (std::find(std::begin(kTransportProtocolNames), std::end(kTransportProtocolNames), n) ==
        std::end(kTransportProtocolNames))
      unknown.push_back(n);
  if (names.empty() || !unknown.empty()) {
    std::vector<std::string> all(std::begin(kTransportProtocolNames), std::end(kTransportProtocolNames));
    throw TransportListError("unknown transport " +
                             (names.empty() ? std::string("(none given)") : joined(unknown, ", ")) +
                             "; use " + joined(all, ", "));
  }
  // Walking the table instead of the set restores the canonical order: "DNS, tcp,dns" gives tcp,
  // dns.
  std::vector<std::string> out;
  for (auto n : kTransportProtocolNames)
    if (names.contains(std::string(n))) out.emplace_back(n);
  return out;
}

SelectionKeys selectionKeys(const std::optional<std::vector<std::string>>& names) {
  if (!names) return {};
  // {"udp"} sets `transport` alone, while {"tcp"} and {"udp", "dns"} set `transports` alone. No
  // selection leaves both unset.
  if (names->size() == 1 && names->front() != "tcp") return {VpnTransport::requestName(names->front()), {}};
  std::vector<std::string> out;
  for (const auto& n : *names) out.push_back(VpnTransport::requestName(n));
  return {std::nullopt, std::move(out)};
}

}  // namespace qb

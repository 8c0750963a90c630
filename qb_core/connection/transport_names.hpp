#pragma once

// The carriers a user may name for a restricted connect ("tcp", "udp",
// "dns", "icmp") and the request keys they become.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// A transport list the user wrote that names nothing or something unknown.
class TransportListError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Comma-separated names, trimmed, any case, duplicates once: the names in
// canonical order ("tcp", "udp", "dns", "icmp").
std::vector<std::string> parseTransportNames(std::string_view text);

struct SelectionKeys {
  std::optional<std::string> transport;
  std::optional<std::vector<std::string>> transports;
};
// One carrier alone without tcp is a single transport; anything else a list
// of request names.
SelectionKeys selectionKeys(const std::optional<std::vector<std::string>>& names);

// The items with SEP between them, for the summary and report lines.
std::string joined(const std::vector<std::string>& items, std::string_view sep);

}  // namespace qb

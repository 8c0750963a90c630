/*
 * Checks that a typed list of transports is parsed into names and that selectionKeys turns those
 * into request keys.
 */
#include "qb_core/connection/transport_names.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(TransportNames, ListsAndTheirRequestKeys) {
  // Names are trimmed, lowered, freed of duplicates and put in a fixed order, so "udp,tcp" gives
  // tcp first. A lone udp fills the single transport key; a lone tcp goes into the list without
  // the "rudp." prefix.
  struct Case {
    const char* text;
    std::vector<std::string> names;
    std::optional<std::string> transport;
    std::optional<std::vector<std::string>> transports;
  };
  const std::vector<Case> cases = {
      {"UDP", {"udp"}, "rudp.udp", std::nullopt},
      {"udp,tcp", {"tcp", "udp"}, std::nullopt, std::vector<std::string>{"tcp", "rudp.udp"}},
      {" icmp , DNS ,dns", {"dns", "icmp"}, std::nullopt, std::vector<std::string>{"rudp.dns", "rudp.icmp"}},
      {"tcp,,", {"tcp"}, std::nullopt, std::vector<std::string>{"tcp"}},
  };
  for (const auto& c : cases) {
    auto names = parseTransportNames(c.text);
    EXPECT_EQ(names, c.names) << c.text;
    auto keys = selectionKeys(names);
    EXPECT_EQ(keys.transport, c.transport) << c.text;
    EXPECT_EQ(keys.transports, c.transports) << c.text;
  }
  // Empty entries are skipped, but a list with no name left is an error.
  EXPECT_THROW(parseTransportNames(" , "), TransportListError);
  try {
    parseTransportNames("tcp,Quic,smtp");
    ADD_FAILURE();
  } catch (const TransportListError& e) {
    // The message gathers all unknown names, lowered and in the order typed.
    EXPECT_STREQ(e.what(), "unknown transport quic, smtp; use tcp, udp, dns, icmp");
  }
}

}  // namespace
}  // namespace qb

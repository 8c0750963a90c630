#include <gtest/gtest.h>

#include "qb_core/testing/session_records.hpp"
#include "qb_core/tuning/auto_tuner.hpp"

namespace qb {
namespace {

using testing::kTestNetwork;
using testing::kTestNow;
using testing::Rec;
using Ports = std::vector<int>;
using Probes = DiagnosticsEntry::PortProbes;
using std::chrono::milliseconds;

const Ports kAllowed{443, 80, 992, 1194, 5555, 8080};

Ports order(const History& h, const Ports& allowed = kAllowed,
            std::optional<std::string> server = std::nullopt) {
  return AutoTuner::portOrder(kTestNetwork, h, kTestNow, allowed, server);
}

TEST(PortOrder, NoHistoryIs443ThenTheAllowedOrder) {
  EXPECT_EQ(order({}), kAllowed);
  EXPECT_EQ(order({}, Ports{80, 8080, 443}), (Ports{443, 80, 8080}));
  EXPECT_EQ(order({}, Ports{80, 8080}), (Ports{80, 8080})) << "443 only when allowed";
  EXPECT_EQ(order({}, Ports{80, 80, 443}), (Ports{443, 80})) << "each port once";
}

TEST(PortOrder, LastGoodPortFirstThen443) {
  History h{Rec::hoursAgo(5).port(992), Rec::hoursAgo(2).port(8080)};
  EXPECT_EQ(order(h), (Ports{8080, 443, 80, 992, 1194, 5555}));
  // Stored in any order: the newest session counts.
  History shuffled{Rec::hoursAgo(2).port(8080), Rec::hoursAgo(5).port(992)};
  EXPECT_EQ(order(shuffled).front(), 8080);
  // A last good port that is not allowed is left out.
  EXPECT_EQ(order(h, Ports{80, 443}), (Ports{443, 80}));
}

TEST(PortOrder, BadRecordsPushTheirPortToTheEndForADay) {
  struct Case {
    const char* name;
    Rec rec;
    bool bad;
  } cases[] = {
      {"failed an hour ago", std::move(Rec::hoursAgo(1).port(443).failed()), true},
      {"failed 25 hours ago", std::move(Rec::hoursAgo(25).port(443).failed()), false},
      {"two reconnects", std::move(Rec::hoursAgo(1).port(443).reconnects(2)), true},
      {"one reconnect", std::move(Rec::hoursAgo(1).port(443).reconnects(1)), false},
      {"failed in the future", std::move(Rec(-30).port(443).failed()), true},
  };
  for (const auto& c : cases) {
    Ports got = order(History{c.rec});
    if (c.bad)
      EXPECT_EQ(got, (Ports{80, 992, 1194, 5555, 8080, 443})) << c.name;
    else
      EXPECT_EQ(got.front(), 443) << c.name;
  }
  // A bad newest record of the last working port: the walk goes on to an
  // older good session of another port.
  History h{Rec::hoursAgo(9).port(992), Rec::hoursAgo(3).port(8080), Rec::hoursAgo(1).port(8080).failed()};
  EXPECT_EQ(order(h), (Ports{992, 443, 80, 1194, 5555, 8080}));
}

TEST(PortOrder, ProbesOrderTheMiddleAndFailedProbesGoBeforeBadPorts) {
  History h{Rec::hoursAgo(30).portProbes(Probes{{80, milliseconds(5)}}),  // too old to count
            Rec::hoursAgo(4).portProbes(
                Probes{{5555, milliseconds(40)}, {992, milliseconds(90)}, {1194, std::nullopt}}),
            Rec::hoursAgo(2).portProbes(Probes{{992, milliseconds(20)}, {8080, milliseconds(20)}}),
            std::move(Rec::hoursAgo(1).port(80).failed())};
  // 443 (no probe), then probed by time (992 and 8080 tie at 20 ms: allowed
  // order), unprobed 443 already placed, failed probe 1194, bad 80.
  EXPECT_EQ(order(h), (Ports{443, 992, 8080, 5555, 1194, 80}));

  // 443 whose latest recent probe failed is not second.
  History failed443{Rec::hoursAgo(2).port(80).portProbes(Probes{{443, std::nullopt}})};
  EXPECT_EQ(order(failed443), (Ports{80, 992, 1194, 5555, 8080, 443}));
  // A later probe overrides an earlier one.
  History recovered{Rec::hoursAgo(3).portProbes(Probes{{443, std::nullopt}}),
                    Rec::hoursAgo(2).portProbes(Probes{{443, milliseconds(50)}})};
  EXPECT_EQ(order(recovered).front(), 443);
}

TEST(PortOrder, ForcedServerHistoryForGoodAndBadPortsAllServersForProbes) {
  History h{Rec::hoursAgo(3).server("buc-2").port(992),
            std::move(Rec::hoursAgo(2).server("buc-1").port(443).failed()),
            Rec::hoursAgo(1).server("buc-2").port(8080).portProbes(Probes{{1194, milliseconds(10)}})};
  // buc-1's history only: 443 bad, no last good; buc-2's probes count.
  EXPECT_EQ(order(h, kAllowed, "buc-1"), (Ports{1194, 80, 992, 5555, 8080, 443}));
  // buc-2's: 8080 last good, 443 not bad there.
  EXPECT_EQ(order(h, kAllowed, "buc-2"), (Ports{8080, 443, 1194, 80, 992, 5555}));
  // A forced server without sessions here, or none: everyone's history.
  EXPECT_EQ(order(h, kAllowed, "buc-3"), (Ports{8080, 1194, 80, 992, 5555, 443}));
  EXPECT_EQ(order(h), order(h, kAllowed, "buc-3"));
}

TEST(PortOrder, OtherNetworksAndNonTcpTransportsAreIgnored) {
  NetworkFingerprint other{Transport::ethernet, "198.51.100.0/24", false};
  History h{std::move(Rec::hoursAgo(1).port(443).failed().network(other)),
            std::move(Rec::hoursAgo(1).port(443).failed().transport("udp")),
            Rec::hoursAgo(2).port(8080).transport("dns"), Rec::hoursAgo(3).port(992).transport("tcp")};
  EXPECT_EQ(order(h), (Ports{992, 443, 80, 1194, 5555, 8080}));
}

}  // namespace
}  // namespace qb

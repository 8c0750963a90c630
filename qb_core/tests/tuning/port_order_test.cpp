#include <gtest/gtest.h>

#include "qb_core/testing/session_records.hpp"
#include "qb_core/tuning/auto_tuner.hpp"

namespace qb {
namespace {

using testing::kTestNetwork;
using testing::kTestNow;
using testing::Rec;
using PortList = std::vector<int>;
using PortProbeList = DiagnosticsEntry::PortProbes;
using std::chrono::milliseconds;

const PortList kPortOrderAllowed{443, 80, 992, 1194, 5555, 8080};

PortList portOrderOf(const History& h, const PortList& allowed = kPortOrderAllowed,
                     std::optional<std::string> server = std::nullopt) {
  return AutoTuner::portOrder(kTestNetwork, h, kTestNow, allowed, server);
}

TEST(PortOrder, NoHistoryIs443ThenTheAllowedOrder) {
  EXPECT_EQ(portOrderOf({}), kPortOrderAllowed);
  EXPECT_EQ(portOrderOf({}, PortList{80, 8080, 443}), (PortList{443, 80, 8080}));
  EXPECT_EQ(portOrderOf({}, PortList{80, 8080}), (PortList{80, 8080})) << "443 only when allowed";
  EXPECT_EQ(portOrderOf({}, PortList{80, 80, 443}), (PortList{443, 80})) << "each port once";
}

TEST(PortOrder, LastGoodPortFirstThen443) {
  History h{Rec::hoursAgo(5).port(992), Rec::hoursAgo(2).port(8080)};
  EXPECT_EQ(portOrderOf(h), (PortList{8080, 443, 80, 992, 1194, 5555}));
  // Stored in any order: the newest session counts.
  History shuffled{Rec::hoursAgo(2).port(8080), Rec::hoursAgo(5).port(992)};
  EXPECT_EQ(portOrderOf(shuffled).front(), 8080);
  // A last good port that is not allowed is left out.
  EXPECT_EQ(portOrderOf(h, PortList{80, 443}), (PortList{443, 80}));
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
    PortList got = portOrderOf(History{c.rec});
    if (c.bad)
      EXPECT_EQ(got, (PortList{80, 992, 1194, 5555, 8080, 443})) << c.name;
    else
      EXPECT_EQ(got.front(), 443) << c.name;
  }
  // A bad newest record of the last working port: the walk goes on to an
  // older good session of another port.
  History h{Rec::hoursAgo(9).port(992), Rec::hoursAgo(3).port(8080), Rec::hoursAgo(1).port(8080).failed()};
  EXPECT_EQ(portOrderOf(h), (PortList{992, 443, 80, 1194, 5555, 8080}));
}

TEST(PortOrder, ProbesOrderTheMiddleAndFailedProbesGoBeforeBadPorts) {
  History h{Rec::hoursAgo(30).portProbes(PortProbeList{{80, milliseconds(5)}}),  // too old to count
            Rec::hoursAgo(4).portProbes(
                PortProbeList{{5555, milliseconds(40)}, {992, milliseconds(90)}, {1194, std::nullopt}}),
            Rec::hoursAgo(2).portProbes(PortProbeList{{992, milliseconds(20)}, {8080, milliseconds(20)}}),
            std::move(Rec::hoursAgo(1).port(80).failed())};
  // 443 (no probe), then probed by time (992 and 8080 tie at 20 ms: allowed
  // order), unprobed 443 already placed, failed probe 1194, bad 80.
  EXPECT_EQ(portOrderOf(h), (PortList{443, 992, 8080, 5555, 1194, 80}));

  // 443 whose latest recent probe failed is not second.
  History failed443{Rec::hoursAgo(2).port(80).portProbes(PortProbeList{{443, std::nullopt}})};
  EXPECT_EQ(portOrderOf(failed443), (PortList{80, 992, 1194, 5555, 8080, 443}));
  // A later probe overrides an earlier one.
  History recovered{Rec::hoursAgo(3).portProbes(PortProbeList{{443, std::nullopt}}),
                    Rec::hoursAgo(2).portProbes(PortProbeList{{443, milliseconds(50)}})};
  EXPECT_EQ(portOrderOf(recovered).front(), 443);
}

TEST(PortOrder, ForcedServerHistoryForGoodAndBadPortsAllServersForProbes) {
  History h{Rec::hoursAgo(3).server("buc-2").port(992),
            std::move(Rec::hoursAgo(2).server("buc-1").port(443).failed()),
            Rec::hoursAgo(1).server("buc-2").port(8080).portProbes(PortProbeList{{1194, milliseconds(10)}})};
  // buc-1's history only: 443 bad, no last good; buc-2's probes count.
  EXPECT_EQ(portOrderOf(h, kPortOrderAllowed, "buc-1"), (PortList{1194, 80, 992, 5555, 8080, 443}));
  // buc-2's: 8080 last good, 443 not bad there.
  EXPECT_EQ(portOrderOf(h, kPortOrderAllowed, "buc-2"), (PortList{8080, 443, 1194, 80, 992, 5555}));
  // A forced server without sessions here, or none: everyone's history.
  EXPECT_EQ(portOrderOf(h, kPortOrderAllowed, "buc-3"), (PortList{8080, 1194, 80, 992, 5555, 443}));
  EXPECT_EQ(portOrderOf(h), portOrderOf(h, kPortOrderAllowed, "buc-3"));
}

TEST(PortOrder, OtherNetworksAndNonTcpTransportsAreIgnored) {
  NetworkFingerprint other{Transport::ethernet, "198.51.100.0/24", false};
  History h{std::move(Rec::hoursAgo(1).port(443).failed().network(other)),
            std::move(Rec::hoursAgo(1).port(443).failed().transport("udp")),
            Rec::hoursAgo(2).port(8080).transport("dns"), Rec::hoursAgo(3).port(992).transport("tcp")};
  EXPECT_EQ(portOrderOf(h), (PortList{992, 443, 80, 1194, 5555, 8080}));
}

}  // namespace
}  // namespace qb

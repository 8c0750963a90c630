/*
 * Checks how an attempt count and a list of connect times become counts of failed and slow
 * connects, a connection cap and a minimum interval. The times are sorted, and the one at index
 * n/2 serves as the median. A connect is slow above the larger of median + 500 ms and 3 x median.
 * The later tests cover the JSON and text forms and times too large for plain integer arithmetic.
 */
#include "qb_core/stats/connection_probe_result.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using Millis = std::chrono::milliseconds;

// A duration's constructor from a number is explicit, so a braced list of ints can't become
// durations by itself; emplace_back constructs each one.
std::vector<Millis> ms(std::initializer_list<int> values) {
  std::vector<Millis> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

// The cap is established minus slow: 5 established with 2 slow gives 3. The interval is 3 s when
// some attempts failed, 2 s when connects were only slow, and 0 whenever there is no cap, even
// after 8 failures out of 8.
TEST(ConnectionProbeResult, SlowCapAndInterval) {
  struct Case {
    const char* name;
    std::int64_t attempted;
    std::vector<Millis> established;
    std::int64_t failures, slow;
    std::optional<int> cap;
    int minInterval;
  } cases[] = {
      // median 25 ms (index 4), threshold 525 ms: nothing slow, nothing to cap
      {"all quick", 8, ms({200, 20, 21, 22, 23, 25, 30, 90}), 0, 0, std::nullopt, 0},
      // median 14 ms, threshold 514 ms: the 600 ms connect is slow
      {"one slow", 8, ms({10, 11, 12, 13, 14, 15, 16, 600}), 0, 1, 7, 2},
      // median 300 ms: the threshold is 3 x 300 = 900, so 901 is slow
      {"threshold by factor", 4, ms({300, 300, 300, 901}), 0, 1, 3, 2},
      {"three failed", 8, ms({10, 12, 14, 16, 18}), 3, 0, 5, 3},
      {"failures and slow", 8, ms({10, 10, 10, 2000, 3000}), 3, 2, 3, 3},
      {"nothing established", 8, {}, 8, 0, std::nullopt, 0},
      {"one established, slow cannot be", 8, ms({700}), 7, 0, 1, 3},
  };
  for (const auto& c : cases) {
    ConnectionProbeResult p(c.attempted, c.established);
    EXPECT_EQ(p.failures(), c.failures) << c.name;
    EXPECT_EQ(p.slow(), c.slow) << c.name;
    EXPECT_EQ(p.connectionCap(), c.cap) << c.name;
    EXPECT_EQ(p.minIntervalSec(), c.minInterval) << c.name;
  }
}

// One failure is enough for a cap: 4 attempts with 3 established give cap 3 with nothing slow.
// When half the connects take 9000 ms, the median itself is 9000 and the threshold 27 s, so no cap
// follows.
TEST(ConnectionProbeResult, CapOnlyWhenSomethingWentWrong) {
  ConnectionProbeResult p(4, ms({10, 5000, 6000}));
  EXPECT_EQ(p.slow(), 0);  // median 5000 ms: threshold 15 s
  EXPECT_EQ(p.connectionCap(), 3);
  ConnectionProbeResult q(8, ms({1, 1, 1, 1, 9000, 9000, 9000, 9000}));  // median 9000: nothing slow
  EXPECT_EQ(q.connectionCap(), std::nullopt);
  ConnectionProbeResult r(3, ms({10, 10, 10}));
  EXPECT_EQ(r.connectionCap(), std::nullopt);
  ConnectionProbeResult s(9, ms({10, 10, 10}));
  EXPECT_EQ(s.connectionCap(), 3);
}

// Fractions are cut, not rounded (12.7 to 12, 7.9 to 7). A null count reads as 0 and a missing
// list as empty.
TEST(ConnectionProbeResult, ReadsSortedAndSkipsNonNumbers) {
  auto p = ConnectionProbeResult::fromJson(
      boost::json::parse(R"({"attempted": 8, "establishMs": [30, "x", 12.7]})").as_object());
  EXPECT_EQ(p.attempted(), 8);
  EXPECT_EQ(p.established(), ms({12, 30}));
  EXPECT_EQ(json::write(p.toJson()), R"({"attempted":8,"establishMs":[12,30]})");

  auto empty = ConnectionProbeResult::fromJson(boost::json::parse(R"({"attempted": null})").as_object());
  EXPECT_EQ(empty.attempted(), 0);
  EXPECT_TRUE(empty.established().empty());
  EXPECT_EQ(
      ConnectionProbeResult::fromJson(boost::json::parse(R"({"attempted": 7.9})").as_object()).attempted(),
      7);
}

// A bad list element is skipped, but a key of the wrong type throws, even when its text would
// parse as a number.
TEST(ConnectionProbeResult, MistypedKeysFailTheRead) {
  for (const char* text : {R"({"attempted": "8"})", R"({"attempted": true})", R"({"establishMs": {}})",
                           R"({"establishMs": "12"})"}) {
    EXPECT_THROW(ConnectionProbeResult::fromJson(boost::json::parse(text).as_object()), std::invalid_argument)
        << text;
  }
}

// 1e300 doesn't fit a 64-bit count, and it's also the median here, which the threshold triples.
// Having no cap shows that both huge times still count as established: 3 of 3, no failure.
TEST(ConnectionProbeResult, HugeTimesDoNotOverflow) {
  auto p = ConnectionProbeResult::fromJson(
      boost::json::parse(R"({"attempted": 3, "establishMs": [1e300, 1e300, 5]})").as_object());
  EXPECT_EQ(p.slow(), 0);
  EXPECT_EQ(p.connectionCap(), std::nullopt);
}

// The median of the unsorted 45, 30, 50, 60 is index 2 after sorting, 50 ms. 3'723'004 ms is 1 h,
// 2 min, 3 s and 4 ms, printed with six decimals.
TEST(ConnectionProbeResult, TextForm) {
  using M = ConnectionProbeResult::Millis;
  EXPECT_EQ(ConnectionProbeResult(8, {M(45), M(30), M(50), M(60)}).toString(),
            "ConnectionProbeResult(4/8, median 0:00:00.050000, cap 4)");
  EXPECT_EQ(ConnectionProbeResult(8, {}).toString(), "ConnectionProbeResult(0/8, median null, cap null)");
  EXPECT_EQ(ConnectionProbeResult(1, {M(3'723'004)}).toString(),
            "ConnectionProbeResult(1/1, median 1:02:03.004000, cap null)");
}

}  // namespace
}  // namespace qb

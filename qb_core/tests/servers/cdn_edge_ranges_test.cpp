/*
 * Tests the reading of IP addresses and CIDR blocks, the drawing of random addresses from a block,
 * and the list of edge ranges built on both. A list is parsed from JSON, compared by revision with
 * the built-in one, and finally used to pick a mixed set of IPv4 and IPv6 addresses. Exact draws
 * are checked with a scripted byte source. Fairness is checked with the real random source over
 * many runs, with bounds wide enough that chance alone should not break them.
 */
#include "qb_core/servers/cdn_edge_ranges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <deque>
#include <map>
#include <set>

#include "qb_core/servers/cidr.hpp"
#include "qb_core/tests/servers/test_settings.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/secure_random.hpp"

namespace qb {
namespace {

// Hands out scripted bytes, so a test can steer every draw.
class ScriptedRandom : public RandomSource {
 public:
  explicit ScriptedRandom(std::initializer_list<std::uint8_t> bytes) : _bytes(bytes) {}
  // Takes bytes from the front in the order they are asked for. A draw that wants more than the
  // script holds throws, so an unexpected extra attempt fails the test.
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) {
      if (_bytes.empty()) throw std::runtime_error("script exhausted");
      b = _bytes.front();
      _bytes.pop_front();
    }
  }
  // Lets a test check that a draw used up the whole script, which fixes the number of attempts.
  std::size_t left() const { return _bytes.size(); }

 private:
  std::deque<std::uint8_t> _bytes;
};

std::string v6Text(const std::array<std::uint8_t, 16>& b) { return Cidr::format6(b); }

// The double colon may stand for a single zero group, as in "1:2:3:4:5:6:7::", but may not be
// added to eight written groups. Zone suffixes and dotted IPv4 tails are refused, as are groups of
// more than four digits.
TEST(Cidr, Ipv6AddressTexts) {
  struct Case {
    const char* text;
    const char* expected;  // eight groups, or null when invalid
  } cases[] = {
      {"::", "0:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"1::8", "1:0:0:0:0:0:0:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"2001:DB8::0a", "2001:db8:0:0:0:0:0:a"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::2::3", nullptr},
      {"fe80::1%eth0", nullptr},
      {"::ffff:1.2.3.4", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4::5:6:7:8", nullptr},
      {"1:::2", nullptr},
      {":1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:", nullptr},
      {"g::1", nullptr},
      {"1.2.3.4", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = Cidr::parseAddr6(c.text);
    if (!c.expected) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      // The formatted text writes out all eight groups, in lower case and without leading zeros,
      // so "2001:DB8::0a" comes back as "2001:db8:0:0:0:0:0:a".
      EXPECT_EQ(v6Text(*parsed), c.expected) << c.text;
    }
  }
}

// Surrounding spaces are refused at this level; trimming is left to the parsing of the range list.
// A leading zero as in "010" is accepted.
TEST(Cidr, Ipv4AddressTexts) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"1.2.3.4", true},   {"255.255.255.255", true}, {"010.2.3.4", true}, {"256.1.1.1", false},
      {"1.2.3", false},    {"1.2.3.4.5", false},      {"1..2.3", false},   {" 1.2.3.4", false},
      {"1.2.3.4 ", false}, {"1234.1.1.1", false},     {"1.2.3.-4", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Cidr::parseAddr4(c.text).has_value(), c.valid) << c.text;
}

// IPv4 prefixes are accepted from 8 to 30 and IPv6 prefixes from 16 to 64; the cases on either
// side of each limit are refused. Host bits are cleared: with /13 the second byte keeps its top
// five bits, so 255 becomes 248.
TEST(Cidr, PrefixLimitsAndMasking) {
  struct Case {
    const char* text;
    bool v6;
    const char* network;  // null when refused
  } cases[] = {
      {"10.0.0.0/8", false, "10.0.0.0"},
      {"10.0.0.0/30", false, "10.0.0.0"},
      {"10.0.0.1/24", false, "10.0.0.0"},
      {"10.255.255.255/13", false, "10.248.0.0"},
      {"10.0.0.0/31", false, nullptr},
      {"10.0.0.0/7", false, nullptr},
      {"10.0.0.0", false, nullptr},
      {"10.0.0.0/", false, nullptr},
      {"10.0.0.0/2x", false, nullptr},
      {"10.0.0.0/24/1", false, nullptr},
      {"2001:db8::/16", true, "2001:0:0:0:0:0:0:0"},
      {"2001:db8:ffff::/29", true, "2001:db8:0:0:0:0:0:0"},
      {"2001:db8::1/64", true, "2001:db8:0:0:0:0:0:0"},
      {"2001:db8::/15", true, nullptr},
      {"2001:db8::/65", true, nullptr},
      {"10.0.0.0/16", true, nullptr},
  };
  for (const auto& c : cases) {
    auto cidr = c.v6 ? Cidr::parse6(c.text) : Cidr::parse4(c.text);
    if (!c.network) {
      EXPECT_FALSE(cidr) << c.text;
      continue;
    }
    ASSERT_TRUE(cidr) << c.text;
    EXPECT_EQ(c.v6 ? Cidr::format6(cidr->bytes()) : Cidr::format4(cidr->bytes()), c.network) << c.text;
  }
}

TEST(CdnEdgeRanges, ParseKeepsTrimmedLowerCasedDistinctRanges) {
  // Of the six IPv4 entries one survives: the second copy equals the first once trimmed, and the
  // others have a bad prefix, are no string or belong to the other family. In the IPv6 list the
  // first and fourth entries become equal through lower-casing.
  auto value = boost::json::parse(R"({
    "rev": "2026-11-01",
    "v4": [" 10.0.0.1/24 ", "10.0.0.0/31", "10.0.0.1/24", 5, "10.0.0.0/7", "2001:db8::/32"],
    "v6": ["2001:DB8::/32", "2001:db8::/15", "2001:db8::/65", "2001:db8::/32", "10.0.0.0/24"]
  })");
  auto ranges = CdnEdgeRanges::parse(&value);
  ASSERT_TRUE(ranges);
  EXPECT_EQ(ranges->rev, "2026-11-01");
  EXPECT_EQ(ranges->v4, std::vector<std::string>{"10.0.0.1/24"});
  EXPECT_EQ(ranges->v6, std::vector<std::string>{"2001:db8::/32"});
  EXPECT_EQ(json::write(ranges->toJson()),
            R"({"rev":"2026-11-01","v4":["10.0.0.1/24"],"v6":["2001:db8::/32"]})");
  EXPECT_TRUE(ranges->contains("10.0.0.200"));
  EXPECT_FALSE(ranges->contains("10.0.1.1"));
  EXPECT_TRUE(ranges->contains("2001:db8:ffff::1"));
  // The /32 covers the first two groups, and db9 differs from db8 in the last of those bits.
  EXPECT_FALSE(ranges->contains("2001:db9::1"));
  // Only a bare address can be contained. A CIDR text or a host name gives false and no error.
  EXPECT_FALSE(ranges->contains("10.0.0.200/32"));
  EXPECT_FALSE(ranges->contains("edge.example"));
}

// The first map has a good revision but no usable range: its one IPv4 block is too small and its
// IPv6 value is a string, not a list. The others have usable ranges with a malformed or absent
// revision, or are no object at all.
TEST(CdnEdgeRanges, UnusableMapsGiveNone) {
  for (const char* text : {
           R"({"rev": "2026-11-01", "v4": ["10.0.0.0/31"], "v6": "2001:db8::/32"})",
           R"({"rev": "2026-11-1", "v4": ["10.0.0.0/24"]})",
           R"({"rev": "2026-11-01.", "v4": ["10.0.0.0/24"]})",
           R"({"rev": 20261101, "v4": ["10.0.0.0/24"]})",
           R"({"v4": ["10.0.0.0/24"]})",
           R"(["2026-11-01"])",
       }) {
    auto value = boost::json::parse(text);
    EXPECT_FALSE(CdnEdgeRanges::parse(&value)) << text;
  }
  EXPECT_FALSE(CdnEdgeRanges::parse(nullptr));
}

// The date is compared first and then the number after the dot, by value and not as text: 10 beats
// 9, and "0010" counts as 10. A missing number equals 0. A malformed revision ranks below any
// valid one, and two malformed ones are equal.
TEST(CdnEdgeRanges, CompareRevisions) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"2026-10-24", "2026-10-23.1", 1},
      {"2026-10-23.2", "2026-10-23.1", 1},
      {"2026-10-23.1", "2026-10-23.1", 0},
      {"2026-10-23", "2026-10-23.0", 0},
      {"2026-10-23", "2026-10-23.1", -1},
      {"2026-10-23.10", "2026-10-23.9", 1},
      {"2026-10-23.0010", "2026-10-23.9", 1},
      {"2025-12-31.99", "2026-01-01", -1},
      {"bad", "2026-10-23", -1},
      {"2026-10-23", "bad", 1},
      {"bad", "worse", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CdnEdgeRanges::compareRev(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(CdnEdgeRanges, NewestPrefersOnlyNewerPublishedRanges) {
  const CdnEdgeRanges builtin = CdnEdgeRanges::builtin();
  // Fixed on purpose along with the two sizes. Whoever changes the built-in list must also adapt
  // the revisions tried below and the shares expected in the PickEdgeIps test.
  EXPECT_EQ(builtin.rev, "2026-10-23.1");
  EXPECT_EQ(builtin.v4.size(), 15u);
  EXPECT_EQ(builtin.v6.size(), 7u);
  EXPECT_EQ(CdnEdgeRanges::newest(std::nullopt), builtin);
  // Equal, earlier on the same day, and from the day before: a published list must be strictly
  // newer to win.
  for (const char* rev : {"2026-10-23.1", "2026-10-23", "2026-10-22.9"}) {
    CdnEdgeRanges published{rev, {"10.0.0.0/24"}, {}};
    EXPECT_EQ(CdnEdgeRanges::newest(published), builtin) << rev;
  }
  for (const char* rev : {"2026-10-24", "2026-10-23.2"}) {
    CdnEdgeRanges published{rev, {"10.0.0.0/24"}, {}};
    // The newer list replaces the built-in one as a whole. Nothing is merged, so here one IPv4
    // range and no IPv6 range remain.
    EXPECT_EQ(CdnEdgeRanges::newest(published), published) << rev;
  }
}

// Picking skips ranges that do not parse, so a typo in the built-in list would merely make it
// smaller. This test makes it visible.
TEST(CdnEdgeRanges, BuiltinRangesAllParse) {
  const CdnEdgeRanges builtin = CdnEdgeRanges::builtin();
  for (const auto& t : builtin.v4) EXPECT_TRUE(Cidr::parse4(t)) << t;
  for (const auto& t : builtin.v6) EXPECT_TRUE(Cidr::parse6(t)) << t;
}

TEST(CidrRandom, RejectsEdgeBytesByDrawingAgain) {
  auto block = Cidr::parse4("10.1.2.0/30");
  ASSERT_TRUE(block);
  // Last byte 0 then 4 (host bits 00 again: 10.1.2.0) are thrown away; 7
  // gives host bits 11.
  ScriptedRandom random{9, 9, 9, 0x00, 9, 9, 9, 0x04, 9, 9, 9, 0x07};
  EXPECT_EQ(block->random(random), "10.1.2.3");
  // Three attempts of four bytes each used up the script. For a /30 only the two lowest bits of
  // the fourth byte matter, so the 9s have no effect.
  EXPECT_EQ(random.left(), 0u);

  auto high = Cidr::parse4("10.1.2.252/30");
  ScriptedRandom random2{0, 0, 0, 0xff, 0, 0, 0, 0xfe};
  // 0xff gives host bits 11 and the last byte 255, which is thrown away. 0xfe gives 10, hence 252
  // + 2 = 254.
  EXPECT_EQ(high->random(random2), "10.1.2.254");

  auto v6 = Cidr::parse6("2001:db8::/64");
  ScriptedRandom random3{0,    0,    0,    0,    0,    0,    0,    0,
                         0,    0,    0,    0,    0,    0,    0,    0,  // the network itself: again
                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0,    0x0a, 0,    0,    0,    0,    0x01, 0x23};
  // The second attempt's eight 0xff bytes fall under the /64 prefix and are ignored. The other
  // eight give the groups a, 0, 0 and 123.
  EXPECT_EQ(v6->random(random3), "2001:db8:0:0:a:0:0:123");
}

// A /30 has four addresses; the edge bytes are rejected, not folded onto a
// neighbour, so the rest stay equally likely.
TEST(CidrRandom, SmallBlocksDrawUniformlyAndNeverAnEdgeByte) {
  struct Case {
    const char* block;
    // Only the last bytes 0 and 255 are refused, not the ends of the block as such: .3 in the
    // first block and .252 in the second are allowed.
    std::array<int, 3> allowed;
  } cases[] = {{"10.9.8.0/30", {1, 2, 3}}, {"10.9.8.252/30", {252, 253, 254}}};
  for (const auto& c : cases) {
    auto cidr = Cidr::parse4(c.block);
    ASSERT_TRUE(cidr);
    std::map<int, int> counts;
    // Each allowed byte should get a third of the draws. At 30000 draws the standard deviation is
    // about 0.003, so the bounds 0.30 and 0.37 lie more than ten of them away. Folding the edge
    // byte onto a neighbour would give shares of 0.50 and 0.25, both outside.
    const int n = 30000;
    for (int i = 0; i < n; ++i) {
      auto text = cidr->random(secureRandom());
      auto addr = Cidr::parseAddr4(text);
      ASSERT_TRUE(addr) << text;
      ++counts[(*addr)[3]];
    }
    ASSERT_EQ(counts.size(), 3u) << c.block;
    for (int last : c.allowed) {
      double share = counts[last] / static_cast<double>(n);
      EXPECT_GT(share, 0.30) << c.block << " ." << last;
      EXPECT_LT(share, 0.37) << c.block << " ." << last;
    }
  }
}

// Which built-in range holds an address, by index into v4 or v6.
struct RangeIndex {
  std::vector<Cidr> v4;
  std::vector<Cidr> v6;
  explicit RangeIndex(const CdnEdgeRanges& r) {
    // Expects ranges that all parse, as the result is used unchecked. Since nothing is skipped,
    // positions here match those in the source list.
    for (const auto& t : r.v4) v4.push_back(*Cidr::parse4(t));
    for (const auto& t : r.v6) v6.push_back(*Cidr::parse6(t));
  }
  // (family 4 or 6, index); index -1 when no range holds it.
  std::pair<int, int> of(const std::string& address) const {
    // The first range that holds the address is the answer, so two picks count as being from one
    // range when the same first match holds both.
    if (auto a = Cidr::parseAddr4(address)) {
      for (std::size_t i = 0; i < v4.size(); ++i)
        if (v4[i].contains(*a)) return {4, static_cast<int>(i)};
      return {4, -1};
    }
    if (auto a = Cidr::parseAddr6(address)) {
      for (std::size_t i = 0; i < v6.size(); ++i)
        if (v6[i].contains(*a)) return {6, static_cast<int>(i)};
      return {6, -1};
    }
    return {0, -1};
  }
};

TEST(PickEdgeIps, BuiltinRangesGiveSevenV4AndThreeV6InterleavedOnePerRange) {
  const CdnEdgeRanges ranges = CdnEdgeRanges::builtin();
  const RangeIndex index(ranges);
  // One IPv6 address follows each three IPv4 ones. After eight places six of the seven IPv4 and
  // two of the three IPv6 addresses are used, and the last of each fills the end.
  const std::vector<int> expectedFamilies{4, 4, 4, 6, 4, 4, 4, 6, 4, 6};
  std::vector<int> picked4(index.v4.size());
  std::vector<int> picked6(index.v6.size());
  // The expected shares are 7/15 = 0.467 and 3/7 = 0.429. With 2000 runs the standard deviation is
  // about 0.011, so the bounds below lie roughly six of them away on either side.
  const int runs = 2000;
  for (int run = 0; run < runs; ++run) {
    auto ips = ranges.pickEdgeIps(secureRandom());
    ASSERT_EQ(ips.size(), 10u);
    std::set<std::pair<int, int>> used;
    for (std::size_t i = 0; i < ips.size(); ++i) {
      auto [family, range] = index.of(ips[i]);
      ASSERT_EQ(family, expectedFamilies[i]) << "position " << i << ": " << ips[i];
      // Must come before the counting below, which uses the index as a position: -1 would become a
      // huge one.
      ASSERT_GE(range, 0) << ips[i];
      // The set is new for each run, so a failed insert means that this one plan used a range
      // twice.
      ASSERT_TRUE(used.insert({family, range}).second) << "two picks from one range: " << ips[i];
      if (family == 4) {
        auto last = (*Cidr::parseAddr4(ips[i]))[3];
        ASSERT_NE(last, 0) << ips[i];
        ASSERT_NE(last, 255) << ips[i];
        ++picked4[static_cast<std::size_t>(range)];
      } else {
        // Picked addresses are written with all eight groups, so no shortened form may appear.
        ASSERT_EQ(ips[i].find("::"), std::string::npos) << ips[i];
        ++picked6[static_cast<std::size_t>(range)];
      }
    }
  }
  // Each IPv4 range is taken in 7 of 15 plans, each IPv6 range in 3 of 7.
  for (int count : picked4) {
    EXPECT_GT(count / static_cast<double>(runs), 0.40);
    EXPECT_LT(count / static_cast<double>(runs), 0.54);
  }
  for (int count : picked6) {
    EXPECT_GT(count / static_cast<double>(runs), 0.36);
    EXPECT_LT(count / static_cast<double>(runs), 0.50);
  }
}

TEST(PickEdgeIps, CountsAndOrderFollowTheFamiliesAvailable) {
  // Reduces a plan to one digit per address, told apart by the colon, so that counts and order can
  // be compared as one short string.
  auto families = [](const CdnEdgeRanges& r) {
    std::string out;
    for (const auto& ip : r.pickEdgeIps(secureRandom())) out += ip.find(':') == std::string::npos ? '4' : '6';
    return out;
  };
  std::vector<std::string> twelveV4;
  std::vector<std::string> twelveV6;
  // Twelve ranges are more than the ten places of a plan, so the limit on the plan shows and not
  // the number of ranges.
  for (int i = 0; i < 12; ++i) {
    twelveV4.push_back("10." + std::to_string(i) + ".0.0/16");
    twelveV6.push_back("2001:db8:" + std::to_string(i) + "::/48");
  }
  // Three ranges give three addresses: a range is not used twice to fill the plan.
  EXPECT_EQ(families({"2026-11-01", {"10.0.0.0/24", "10.1.0.0/24"}, {"2001:db8::/32"}}), "446");
  EXPECT_EQ(families({"2026-11-01", twelveV4, {}}), "4444444444");
  // A family that is short leaves its places to the other: one IPv4 address, then nine IPv6 ones.
  // In the next case nine IPv4 addresses surround the single IPv6 one, which keeps its fourth
  // place.
  EXPECT_EQ(families({"2026-11-01", {"10.0.0.0/24"}, twelveV6}), "4666666666");
  EXPECT_EQ(families({"2026-11-01", twelveV4, {"2001:db8::/32"}}), "4446444444");
  EXPECT_EQ(families({"2026-11-01", {}, {}}), "");
  // Ranges that do not parse are not drawn from.
  EXPECT_EQ(families({"2026-11-01", {"10.0.0.0/31", "10.0.0.0/24"}, {"bad"}}), "4");
}

}  // namespace
}  // namespace qb

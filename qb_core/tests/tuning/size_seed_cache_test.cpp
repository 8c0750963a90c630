#include "qb_core/tuning/size_seed_cache.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

namespace bj = boost::json;
using std::chrono::hours;
using std::chrono::minutes;

const MemoryTime kNow = *parseIsoTime("2026-12-17T12:00:00Z");
constexpr const char* kNet = "wifi|203.0.113.0/24|direct";

std::int64_t ms(MemoryTime t) { return t.time_since_epoch().count(); }

std::string seed(int up, int down, MemoryTime t) {
  return R"({"up": )" + std::to_string(up) + R"(, "down": )" + std::to_string(down) + R"(, "at": )" +
         std::to_string(ms(t)) + "}";
}

SizeSeedCache read(const std::string& text) { return SizeSeedCache::fromJson(bj::parse(text), kNow); }

TEST(SizeSeedCache, KeyIsADigestOfNetworkAndServer) {
  // printf 'qbSizeSeeds/v1|wifi|203.0.113.0/24|direct|buc-1' | sha256sum | cut -c1-32
  EXPECT_EQ(SizeSeedCache::keyOf(kNet, "buc-1"), "a93e497167a80ed9a58e351bb13d16d1");
  EXPECT_EQ(SizeSeedCache::keyOf(kNet, "buc-1"), SizeSeedCache::keyOf(std::string(kNet), "buc-1"));
  EXPECT_NE(SizeSeedCache::keyOf(kNet, "buc-2"), SizeSeedCache::keyOf(kNet, "buc-1"));
  EXPECT_NE(SizeSeedCache::keyOf("wifi|?|direct", "buc-1"), SizeSeedCache::keyOf(kNet, "buc-1"));
}

TEST(SizeSeedCache, SeedsLiveTwentyFourHours) {
  const std::string key = SizeSeedCache::keyOf(kNet, "buc-1");
  const std::string text = R"({")" + key + R"(": {"udp": )" +
                           seed(1400, 1380, kNow - hours(23) - minutes(59)) + R"(, "rudp": )" +
                           seed(1300, 0, kNow - hours(24) - minutes(1)) + "}}";
  SizeSeedCache cache = read(text);
  SizeSeeds seeds = cache.seedsFor(kNet, "buc-1", kNow);
  EXPECT_EQ(seeds["udp"], (SizeSeedPair{1400, 1380}));
  EXPECT_FALSE(seeds["rudp"]);  // dropped on loading
  EXPECT_EQ(cache.entries().at(key).size(), 1u);
  // A seed loaded fresh is not handed out once it has aged, nor before it
  // was recorded.
  EXPECT_TRUE(cache.seedsFor(kNet, "buc-1", kNow + minutes(2)).empty());
  EXPECT_TRUE(cache.seedsFor(kNet, "buc-1", kNow - hours(24)).empty());
  EXPECT_TRUE(cache.seedsFor(kNet, "buc-2", kNow).empty());

  const std::string future = R"({")" + key + R"(": {"udp": )" + seed(1400, 1380, kNow + minutes(1)) + "}}";
  EXPECT_TRUE(read(future).entries().empty());
}

TEST(SizeSeedCache, ReadingRules) {
  const std::string key = SizeSeedCache::keyOf(kNet, "buc-1");
  const std::string fresh = std::to_string(ms(kNow - hours(1)));
  struct Case {
    std::string text;
    std::optional<SizeSeedPair> udp;
  };
  const Case cases[] = {
      {R"({")" + key + R"(": {"udp": {"up": 1300.0, "down": 0, "at": )" + fresh + "}}}",
       SizeSeedPair{1300, 0}},
      {R"({")" + key + R"(": {"udp": {"up": 1199, "down": 0, "at": )" + fresh + "}}}", std::nullopt},
      {R"({")" + key + R"(": {"udp": {"up": 1300, "down": 1501, "at": )" + fresh + "}}}",
       SizeSeedPair{1300, 0}},
      {R"({")" + key + R"(": {"udp": {"up": 1300, "down": 0, "at": ")" + fresh + R"("}}})", std::nullopt},
      {R"({")" + key + R"(": {"udp": {"up": 1300, "down": 0}}})", std::nullopt},
      {R"({")" + key + R"(": {"udp": [1300, 0]}})", std::nullopt},
      {R"({")" + key.substr(1) + R"(": {"udp": {"up": 1300, "down": 0, "at": )" + fresh + "}}}",
       std::nullopt},
      {R"({")" + key + R"(0": {"udp": {"up": 1300, "down": 0, "at": )" + fresh + "}}}", std::nullopt},
  };
  for (const auto& c : cases) {
    SizeSeedCache cache = read(c.text);
    EXPECT_EQ(cache.seedsFor(kNet, "buc-1", kNow)["udp"], c.udp) << c.text;
    if (!c.udp) {
      EXPECT_TRUE(cache.entries().empty()) << c.text;
    }
  }
  // Only the two carrier families are read.
  SizeSeedCache tcp = read(R"({")" + key + R"(": {"tcp": {"up": 1300, "down": 0, "at": )" + fresh + "}}}");
  EXPECT_TRUE(tcp.entries().empty());
  EXPECT_TRUE(read("[]").entries().empty());
}

TEST(SizeSeedCache, AnUnrepresentableTimeDropsOnlyItsSeed) {
  const std::string key = SizeSeedCache::keyOf(kNet, "buc-1");
  const std::string other = SizeSeedCache::keyOf(kNet, "buc-2");
  for (const char* at :
       {"1e300", "-1e300", "9223372036854775807", "18446744073709551615", "8640000000000001"}) {
    const std::string text = R"({")" + key + R"(": {"udp": )" + seed(1400, 0, kNow - hours(1)) +
                             R"(, "rudp": {"up": 1300, "down": 0, "at": )" + at + R"(}}, ")" + other +
                             R"(": {"udp": )" + seed(1350, 0, kNow - hours(2)) + "}}";
    SizeSeedCache cache = read(text);
    EXPECT_EQ(cache.seedsFor(kNet, "buc-1", kNow)["udp"], (SizeSeedPair{1400, 0})) << at;
    EXPECT_FALSE(cache.seedsFor(kNet, "buc-1", kNow)["rudp"]) << at;
    EXPECT_EQ(cache.seedsFor(kNet, "buc-2", kNow)["udp"], (SizeSeedPair{1350, 0})) << at;
    // What is saved next holds every good seed.
    EXPECT_EQ(SizeSeedCache::fromJson(cache.toJson(), kNow).entries(), cache.entries()) << at;
  }
}

TEST(SizeSeedCache, KeepsTheSixtyFourNewestKeys) {
  std::string text = "{";
  for (int i = 0; i < 65; ++i) {
    // Server 7 holds the oldest newest seed: its second lane is old too.
    MemoryTime t = kNow - minutes(i == 7 ? 600 : i);
    text += (i ? ", " : "") + std::string(R"(")") + SizeSeedCache::keyOf(kNet, "s" + std::to_string(i)) +
            R"(": {"udp": )" + seed(1400, 0, t) + R"(, "rudp": )" + seed(1300, 0, t - minutes(5)) + "}";
  }
  SizeSeedCache cache = read(text + "}");
  EXPECT_EQ(cache.entries().size(), 64u);
  EXPECT_TRUE(cache.seedsFor(kNet, "s7", kNow).empty());
  EXPECT_FALSE(cache.seedsFor(kNet, "s64", kNow).empty());
}

TEST(SizeSeedCache, RecordsConfirmedSizesAndWritesThem) {
  SessionSizes sizes;
  sizes.state = SizesState::negotiated;
  SizeCarrierStatus accel;
  accel.carrier = "accel";
  accel.pUp = 1400;
  accel.pDownSeen = 1380;
  accel.state = "confirmed";
  accel.df = true;
  sizes.carriers.push_back({"udp", accel});

  SizeSeedCache cache;
  EXPECT_FALSE(cache.record(kNet, "buc-1", SessionSizes{}, kNow));
  EXPECT_TRUE(cache.record(kNet, "buc-1", sizes, kNow - minutes(30)));
  EXPECT_FALSE(cache.record(kNet, "buc-1", sizes, kNow));  // the same pair, under an hour old
  EXPECT_TRUE(cache.record(kNet, "buc-1", sizes, kNow + minutes(31)));
  EXPECT_EQ(cache.seedsFor(kNet, "buc-1", kNow + minutes(31))["udp"], (SizeSeedPair{1400, 1380}));

  const std::string key = SizeSeedCache::keyOf(kNet, "buc-1");
  EXPECT_EQ(json::write(cache.toJson()), R"({")" + key + R"(":{"udp":{"up":1400,"down":1380,"at":)" +
                                             std::to_string(ms(kNow + minutes(31))) + "}}}");
}

}  // namespace
}  // namespace qb

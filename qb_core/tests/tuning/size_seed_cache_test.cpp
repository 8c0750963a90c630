/*
 * Exercises a cache of confirmed packet sizes, stored per network and server and within that per
 * carrier family, udp and rudp. Seeds enter by reading JSON or through record, leave through
 * seedsFor, and go back to JSON with toJson. The current time is passed into every one of these
 * calls except toJson, so ageing is tested by shifting the argument instead of waiting. Age is
 * judged twice, on loading and again on handing out.
 */
#include "qb_core/tuning/size_seed_cache.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

namespace bj = boost::json;
using std::chrono::hours;
using std::chrono::minutes;

// The text must be a valid ISO time, because the parsed result is dereferenced directly during
// static initialisation.
const MemoryTime kSeedNow = *parseIsoTime("2026-12-17T12:00:00Z");
constexpr const char* kSeedNet = "wifi|203.0.113.0/24|direct";

// The raw tick count, the same number that the cache reads and writes as "at".
std::int64_t ms(MemoryTime t) { return t.time_since_epoch().count(); }

std::string seed(int up, int down, MemoryTime t) {
  return R"({"up": )" + std::to_string(up) + R"(, "down": )" + std::to_string(down) + R"(, "at": )" +
         std::to_string(ms(t)) + "}";
}

// Loads as of kSeedNow. The text has to be well-formed JSON, since the parser throws otherwise;
// the tests below vary only the content.
SizeSeedCache readCache(const std::string& text) {
  return SizeSeedCache::fromJson(bj::parse(text), kSeedNow);
}

TEST(SizeSeedCache, KeyIsADigestOfNetworkAndServer) {
  // printf 'qbSizeSeeds/v1|wifi|203.0.113.0/24|direct|buc-1' | sha256sum | cut -c1-32
  EXPECT_EQ(SizeSeedCache::keyOf(kSeedNet, "buc-1"), "a93e497167a80ed9a58e351bb13d16d1");
  // A literal and a std::string with the same text must give the same key.
  EXPECT_EQ(SizeSeedCache::keyOf(kSeedNet, "buc-1"), SizeSeedCache::keyOf(std::string(kSeedNet), "buc-1"));
  EXPECT_NE(SizeSeedCache::keyOf(kSeedNet, "buc-2"), SizeSeedCache::keyOf(kSeedNet, "buc-1"));
  EXPECT_NE(SizeSeedCache::keyOf("wifi|?|direct", "buc-1"), SizeSeedCache::keyOf(kSeedNet, "buc-1"));
}

TEST(SizeSeedCache, SeedsLiveTwentyFourHours) {
  const std::string key = SizeSeedCache::keyOf(kSeedNet, "buc-1");
  const std::string text = R"({")" + key + R"(": {"udp": )" +
                           seed(1400, 1380, kSeedNow - hours(23) - minutes(59)) + R"(, "rudp": )" +
                           seed(1300, 0, kSeedNow - hours(24) - minutes(1)) + "}}";
  SizeSeedCache cache = readCache(text);
  SizeSeeds seeds = cache.seedsFor(kSeedNet, "buc-1", kSeedNow);
  EXPECT_EQ(seeds["udp"], (SizeSeedPair{1400, 1380}));
  EXPECT_FALSE(seeds["rudp"]);  // dropped on loading
  EXPECT_EQ(cache.entries().at(key).size(), 1u);
  // A seed loaded fresh is not handed out once it has aged, nor before it
  // was recorded.
  EXPECT_TRUE(cache.seedsFor(kSeedNet, "buc-1", kSeedNow + minutes(2)).empty());
  // The udp seed is stamped 23 h 59 min before kSeedNow, so this moment lies one minute before the
  // stamp. In the check above, two minutes after kSeedNow, the same seed is 24 h 1 min old.
  EXPECT_TRUE(cache.seedsFor(kSeedNet, "buc-1", kSeedNow - hours(24)).empty());
  EXPECT_TRUE(cache.seedsFor(kSeedNet, "buc-2", kSeedNow).empty());

  // A stamp just one minute ahead is refused on loading, and a key left without seeds is dropped
  // with it.
  const std::string future =
      R"({")" + key + R"(": {"udp": )" + seed(1400, 1380, kSeedNow + minutes(1)) + "}}";
  EXPECT_TRUE(readCache(future).entries().empty());
}

// A whole number written as 1300.0 is accepted. An up of 1199 costs the whole seed, while a down
// of 1501 is only replaced by 0. The time must be present and a number, not a string, and a key
// one character too short or too long is ignored.
TEST(SizeSeedCache, ReadingRules) {
  const std::string key = SizeSeedCache::keyOf(kSeedNet, "buc-1");
  const std::string fresh = std::to_string(ms(kSeedNow - hours(1)));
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
    SizeSeedCache cache = readCache(c.text);
    EXPECT_EQ(cache.seedsFor(kSeedNet, "buc-1", kSeedNow)["udp"], c.udp) << c.text;
    if (!c.udp) {
      EXPECT_TRUE(cache.entries().empty()) << c.text;
    }
  }
  // Only the two carrier families are read.
  SizeSeedCache tcp =
      readCache(R"({")" + key + R"(": {"tcp": {"up": 1300, "down": 0, "at": )" + fresh + "}}}");
  EXPECT_TRUE(tcp.entries().empty());
  // A root that is not an object gives an empty cache, not an error.
  EXPECT_TRUE(readCache("[]").entries().empty());
}

TEST(SizeSeedCache, AnUnrepresentableTimeDropsOnlyItsSeed) {
  const std::string key = SizeSeedCache::keyOf(kSeedNet, "buc-1");
  const std::string other = SizeSeedCache::keyOf(kSeedNet, "buc-2");
  // The values reach the reader as different JSON number kinds: 1e300 as a double,
  // 9223372036854775807 as the largest signed and 18446744073709551615 as the largest unsigned
  // 64-bit integer. Each must be rejected without harming the udp seed beside it or the other
  // server's entry.
  for (const char* at :
       {"1e300", "-1e300", "9223372036854775807", "18446744073709551615", "8640000000000001"}) {
    const std::string text = R"({")" + key + R"(": {"udp": )" + seed(1400, 0, kSeedNow - hours(1)) +
                             R"(, "rudp": {"up": 1300, "down": 0, "at": )" + at + R"(}}, ")" + other +
                             R"(": {"udp": )" + seed(1350, 0, kSeedNow - hours(2)) + "}}";
    SizeSeedCache cache = readCache(text);
    EXPECT_EQ(cache.seedsFor(kSeedNet, "buc-1", kSeedNow)["udp"], (SizeSeedPair{1400, 0})) << at;
    EXPECT_FALSE(cache.seedsFor(kSeedNet, "buc-1", kSeedNow)["rudp"]) << at;
    EXPECT_EQ(cache.seedsFor(kSeedNet, "buc-2", kSeedNow)["udp"], (SizeSeedPair{1350, 0})) << at;
    // What is saved next holds every good seed.
    EXPECT_EQ(SizeSeedCache::fromJson(cache.toJson(), kSeedNow).entries(), cache.entries()) << at;
  }
}

TEST(SizeSeedCache, KeepsTheSixtyFourNewestKeys) {
  std::string text = "{";
  // Server i is i minutes old, except server 7 at 600 minutes. It stands eighth in the text, so
  // its removal shows that the choice goes by stamp and not by position; server 64, the last one
  // read, stays.
  for (int i = 0; i < 65; ++i) {
    // Server 7 holds the oldest newest seed: its second lane is old too.
    MemoryTime t = kSeedNow - minutes(i == 7 ? 600 : i);
    text += (i ? ", " : "") + std::string(R"(")") + SizeSeedCache::keyOf(kSeedNet, "s" + std::to_string(i)) +
            R"(": {"udp": )" + seed(1400, 0, t) + R"(, "rudp": )" + seed(1300, 0, t - minutes(5)) + "}";
  }
  SizeSeedCache cache = readCache(text + "}");
  EXPECT_EQ(cache.entries().size(), 64u);
  EXPECT_TRUE(cache.seedsFor(kSeedNet, "s7", kSeedNow).empty());
  EXPECT_FALSE(cache.seedsFor(kSeedNet, "s64", kSeedNow).empty());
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
  // A default SessionSizes has no confirmed carrier, so nothing is stored and the result is false.
  EXPECT_FALSE(cache.record(kSeedNet, "buc-1", SessionSizes{}, kSeedNow));
  EXPECT_TRUE(cache.record(kSeedNet, "buc-1", sizes, kSeedNow - minutes(30)));
  EXPECT_FALSE(cache.record(kSeedNet, "buc-1", sizes, kSeedNow));  // the same pair, under an hour old
  // The stored stamp is 30 minutes before kSeedNow, so the same pair is now 61 minutes old and
  // gets a new stamp.
  EXPECT_TRUE(cache.record(kSeedNet, "buc-1", sizes, kSeedNow + minutes(31)));
  EXPECT_EQ(cache.seedsFor(kSeedNet, "buc-1", kSeedNow + minutes(31))["udp"], (SizeSeedPair{1400, 1380}));
  // After the clock is set back the stored stamp lies in the future: the seed stays as it is.
  EXPECT_FALSE(cache.record(kSeedNet, "buc-1", sizes, kSeedNow - hours(5)));
  // The stamp is now 30 hours ahead, more than a seed's lifetime; in the check above it was 5 h 31
  // min ahead. Neither distance lets the seed be overwritten.
  EXPECT_FALSE(cache.record(kSeedNet, "buc-1", sizes, kSeedNow + minutes(31) - hours(30)));

  const std::string key = SizeSeedCache::keyOf(kSeedNet, "buc-1");
  // The stamp is still that of the last accepted call, so the refused ones changed nothing.
  EXPECT_EQ(json::write(cache.toJson()), R"({")" + key + R"(":{"udp":{"up":1400,"down":1380,"at":)" +
                                             std::to_string(ms(kSeedNow + minutes(31))) + "}}}");
}

}  // namespace
}  // namespace qb

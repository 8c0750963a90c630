/*
 * Checks that EntrySizes reads from JSON only values within its rules and writes back only what is
 * set. An unusable value is dropped on its own, while input that is no object or has no keys gives
 * no EntrySizes at all.
 */
#include "qb_core/tuning/entry_sizes.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

std::optional<EntrySizes> readSizes(std::string_view text) {
  return EntrySizes::fromJson(boost::json::parse(text));
}

TEST(EntrySizes, ReadsOnlyWhatItCanUse) {
  EXPECT_FALSE(readSizes("{}"));
  EXPECT_FALSE(readSizes("[]"));
  EXPECT_FALSE(readSizes("null"));

  // A single known key is enough for a result, even if it holds the default. Writing that result
  // gives "{}", which would read back as nothing.
  auto nothing = readSizes(R"({"udpSeen": false})");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, EntrySizes{});
  EXPECT_EQ(json::write(nothing->toJson()), "{}");

  struct Case {
    const char* json;
    std::optional<int> tun;
  } sizes[] = {
      {R"({"tun": 1400.0})", 1400},       {R"({"tun": 1400.5})", std::nullopt},
      {R"({"tun": 9000})", std::nullopt}, {R"({"tun": 575})", std::nullopt},
      {R"({"tun": 576})", 576},           {R"({"tun": "1400"})", std::nullopt},
  };
  // 1400.0 counts as whole, 1400.5 does not, and 576 is the lowest size accepted. The object
  // itself is still returned when its only size is rejected.
  for (const auto& c : sizes) EXPECT_EQ(readSizes(c.json)->tun, c.tun) << c.json;

  EXPECT_EQ(readSizes(R"({"state": "not-asked"})")->state, SizesState::notAsked);
  EXPECT_EQ(readSizes(R"({"state": "bogus"})")->state, std::nullopt);
  EXPECT_EQ(readSizes(R"({"state": 1})")->state, std::nullopt);
  EXPECT_FALSE(readSizes(R"({"udpSeen": "true"})")->udpSeen);
}

TEST(EntrySizes, KeepsOnlyTheUdpAndRudpCarriers) {
  auto sizes = readSizes(R"({"carriers": {
      "udp": {"carrier": "accel", "pUp": 1454, "df": true},
      "tcp": {"carrier": "stream", "pUp": 1400},
      "rudp": {"carrier": "bulk-udp", "pDown": 1380},
      "UDP": {"carrier": "accel"},
      "x": 5}})");
  ASSERT_TRUE(sizes);
  // The tcp row is well formed and still dropped, because the key decides; "UDP" fails as the
  // match is case-sensitive.
  ASSERT_EQ(sizes->carriers.size(), 2u);
  EXPECT_EQ(sizes->carriers.at("udp").pUp, 1454);
  EXPECT_EQ(sizes->carriers.at("rudp").pDown, 1380);

  auto unreadable = readSizes(R"({"carriers": {"udp": {"pUp": 1400}}})");  // a row needs its carrier name
  ASSERT_TRUE(unreadable);
  EXPECT_TRUE(unreadable->carriers.empty());
}

TEST(EntrySizes, RoundTripsThroughJson) {
  EntrySizes sizes{
      .state = SizesState::negotiated, .tun = 1400, .eUp = 1380, .mtuApplied = 1380, .udpSeen = true};
  EntryCarrierSizes accel;
  accel.carrier = "accel";
  accel.pUp = 1454;
  accel.pDown = 1400;
  accel.df = true;
  // Written between mtuApplied and udpSeen, whatever the order of assignment here.
  sizes.carriers.emplace("udp", accel);
  EXPECT_EQ(json::write(sizes.toJson()),
            R"({"state":"negotiated","tun":1400,"eUp":1380,"mtuApplied":1380,)"
            R"("carriers":{"udp":{"carrier":"accel","pUp":1454,"pDown":1400,"df":true}},"udpSeen":true})");
  EXPECT_EQ(EntrySizes::fromJson(boost::json::parse(json::write(sizes.toJson()))), sizes);
}

}  // namespace
}  // namespace qb

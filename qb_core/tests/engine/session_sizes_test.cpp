/*
 * Checks how negotiated packet sizes are read from JSON, written back and turned into starting
 * values for a later session. SessionSizes::fromMap rejects a block with a wrong version or state
 * but merely drops single bad fields, so one odd value does not cost the rest. confirmedSeeds then
 * filters the carriers into SizeSeeds, whose request map has its own reader and writer.
 * EntryCarrierSizes and the engine setting follow the same lenient style.
 */
#include "qb_core/engine/session_sizes.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <unordered_set>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::object;
using boost::json::value;

// Malformed JSON throws in parse, so an empty result means well-formed JSON that fromMap refused.
std::optional<SessionSizes> read(std::string_view json) {
  return SessionSizes::fromMap(boost::json::parse(json));
}

// A negotiated block with one carrier under its family.
SessionSizes withCarrier(std::string_view family, std::string_view carrierJson) {
  // Both arguments are pasted in without escaping, so carrierJson must be a complete JSON value
  // and family a plain word.
  auto s = read(std::string(R"({"v": 1, "state": "negotiated", "carriers": {")") + std::string(family) +
                R"(": )" + std::string(carrierJson) + "}}");
  EXPECT_TRUE(s);
  return *s;
}

// The version must be a number equal to 1: 1.0 passes, while the string "1", 2 and a missing key
// are refused. State names are case-sensitive, and not-asked is accepted in two spellings.
TEST(SessionSizes, BlockLevelRules) {
  struct Case {
    const char* json;
    std::optional<SizesState> state;
  } cases[] = {
      {R"({"v": 1, "state": "negotiated"})", SizesState::negotiated},
      {R"({"v": 1.0, "state": "legacy"})", SizesState::legacy},
      {R"({"v": 1, "state": "not-asked"})", SizesState::notAsked},
      {R"({"v": 1, "state": "notAsked"})", SizesState::notAsked},
      {R"({"v": 2, "state": "negotiated"})", std::nullopt},
      {R"({"state": "negotiated"})", std::nullopt},
      {R"({"v": "1", "state": "negotiated"})", std::nullopt},
      {R"({"v": 1, "state": "pending"})", std::nullopt},
      {R"({"v": 1, "state": "Negotiated"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = read(c.json);
    // Reduces the block to its state, so a refused block and an expected nullopt compare equal.
    EXPECT_EQ(s ? std::optional(s->state) : std::nullopt, c.state) << c.json;
  }
  EXPECT_EQ(parseSizesState("refused"), SizesState::refused);
  EXPECT_EQ(toString(SizesState::notAsked), "SizesState.notAsked");
}

TEST(SessionSizes, OnlyANegotiatedBlockKeepsItsSizes) {
  // These sizes would be valid in a negotiated block, so it is the legacy state alone that drops
  // them. The mode survives.
  auto legacy = read(R"({"v": 1, "state": "legacy", "mode": "manual", "tun": 1400, "tunAboveEup": true,
                         "searches": 3, "carriers": {"udp": {"carrier": "accel"}}})");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->mode, "manual");
  EXPECT_EQ(legacy->tun, std::nullopt);
  EXPECT_FALSE(legacy->tunAboveEup);
  EXPECT_TRUE(legacy->carriers.empty());
  EXPECT_EQ(legacy->searches, std::nullopt);
  EXPECT_EQ(json::write(legacy->toMap()), R"({"v":1,"state":"legacy","mode":"manual"})");
  EXPECT_EQ(legacy->toString(), "SessionSizes(legacy)");

  auto s =
      read(R"({"v": 1, "state": "negotiated", "mode": "fast", "tun": 575, "eUp": 1500.0, "streamMax": 1501,
                    "pStartDown": 576, "tunAboveEup": "true", "searches": 2147483648, "blackHoles": -1,
                    "inconclusive": 0, "rejected": 2147483647, "probesAnswered": 1.5})");
  ASSERT_TRUE(s);
  // From here on each field is judged alone: "fast" is no known mode, and sizes must lie within
  // 576 to 1500, so 575 and 1501 go while 1500.0 is read as 1500.
  EXPECT_EQ(s->mode, std::nullopt);
  EXPECT_EQ(s->tun, std::nullopt);
  EXPECT_EQ(s->eUp, 1500);
  EXPECT_EQ(s->streamMax, std::nullopt);
  EXPECT_EQ(s->pStartDown, 576);
  EXPECT_FALSE(s->tunAboveEup);
  // Counters take whole numbers from 0 to 2147483647. One more than that, -1 and 1.5 are all
  // dropped.
  EXPECT_EQ(s->searches, std::nullopt);
  EXPECT_EQ(s->blackHoles, std::nullopt);
  EXPECT_EQ(s->inconclusive, 0);
  EXPECT_EQ(s->rejected, 2147483647);
  EXPECT_EQ(s->probesAnswered, std::nullopt);
  EXPECT_EQ(s->toString(), "SessionSizes(negotiated, tun null, eUp 1500)");
}

TEST(SessionSizes, CarriersKeepOnlyKnownFamiliesAndValidNames) {
  auto s = read(R"({"v": 1, "state": "negotiated", "carriers": {
      "tcp": {"carrier": "accel"},
      "udp": {"carrier": "accel", "pUp": 1400, "pDownSeen": 575, "state": "", "df": 1,
              "fragReport": "Trusted", "fragPending": false},
      "rudp": {"carrier": "bulk-udp-0123456789abcdef"}}})");
  ASSERT_TRUE(s);
  // Only udp is left: tcp is no known family, and the rudp carrier name has 25 characters, one
  // over the limit.
  ASSERT_EQ(s->carriers.size(), 1u);
  const auto& [family, c] = s->carriers[0];
  EXPECT_EQ(family, "udp");
  EXPECT_EQ(c.pUp, 1400);
  EXPECT_EQ(c.pDownSeen, std::nullopt);
  EXPECT_EQ(c.state, "");  // the empty text is kept
  // The number 1 does not pass for true, and "Trusted" fails because the words are case-sensitive.
  EXPECT_EQ(c.df, std::nullopt);
  EXPECT_EQ(c.fragReport, std::nullopt);
  EXPECT_EQ(c.fragPending, false);

  // Both strings have exactly 24 characters, the longest length accepted.
  auto longest = read(R"({"v": 1, "state": "negotiated", "carriers": {
      "rudp": {"carrier": "bulk-udp-0123456789abcde", "state": "0123456789abcdefghijklmn"}}})");
  ASSERT_EQ(longest->carriers.size(), 1u);
  EXPECT_EQ(longest->carriers[0].second.state, "0123456789abcdefghijklmn");
}

TEST(SessionSizes, WritesKeysInOrderAndReadsBack) {
  SessionSizes s;
  s.state = SizesState::negotiated;
  s.mode = "auto";
  s.tun = 1400;
  s.eUp = 1380;
  s.streamMax = 1500;
  s.pStartDown = 1300;
  s.streamConfirmed = false;
  s.tunAboveEup = true;
  // Positional values: carrier, pUp, pDownSeen, state, df, fragReport, fragPending. The rudp entry
  // leaves all but the name unset, so its JSON must hold just the carrier key.
  s.carriers = {
      {"udp", {"accel", 1450, 1400, "confirmed", true, "trusted", false}},
      {"rudp",
       {"bulk-dns", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}};
  s.searches = 1;
  s.blackHoles = 2;
  s.inconclusive = 3;
  s.oversizeToStream = 4;
  s.probesAnswered = 5;
  s.rejected = 6;
  const std::string text =
      R"({"v":1,"state":"negotiated","mode":"auto","tun":1400,"eUp":1380,"streamMax":1500,"pStartDown":1300,)"
      R"("streamConfirmed":false,"tunAboveEup":true,"carriers":{"udp":{"carrier":"accel","pUp":1450,)"
      R"("pDownSeen":1400,"state":"confirmed","df":true,"fragReport":"trusted","fragPending":false},)"
      R"("rudp":{"carrier":"bulk-dns"}},"searches":1,"blackHoles":2,"inconclusive":3,"oversizeToStream":4,)"
      R"("probesAnswered":5,"rejected":6})";
  // Compares text, so key order is part of the check. A false streamConfirmed is written because
  // it was set.
  EXPECT_EQ(json::write(s.toMap()), text);
  auto back = SessionSizes::fromMap(boost::json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write(back->toMap()), text);
  EXPECT_EQ(s.toString(), "SessionSizes(negotiated, tun 1400, eUp 1380)");
  // A default block has the state notAsked and writes no other key than the version.
  EXPECT_EQ(json::write(SessionSizes{}.toMap()), R"({"v":1,"state":"notAsked"})");
}

// A seed needs a confirmed state, no pending report and a carrier that belongs to its family.
// Sizes under 1200 count as 0, and a pair of two zeros is no seed. Without df true or a trusted
// report, up is capped at 1454, so 1500 becomes 1454.
TEST(SessionSizes, ConfirmedSeeds) {
  struct Case {
    const char* label;
    const char* family;
    const char* carrier;
    std::optional<SizeSeedPair> want;
  } cases[] = {
      {"unproven path caps up", "udp",
       R"({"carrier": "accel", "state": "confirmed", "pUp": 1500, "df": false, "fragReport": "untrusted"})",
       SizeSeedPair{1454, 0}},
      {"df honoured", "udp", R"({"carrier": "accel", "state": "confirmed", "pUp": 1500, "df": true})",
       SizeSeedPair{1500, 0}},
      {"trusted report", "udp",
       R"({"carrier": "accel", "state": "confirmed", "pUp": 1500, "fragReport": "trusted"})",
       SizeSeedPair{1500, 0}},
      {"at the cap", "udp", R"({"carrier": "accel", "state": "confirmed", "pUp": 1454})",
       SizeSeedPair{1454, 0}},
      {"too small, no down", "udp", R"({"carrier": "accel", "state": "confirmed", "pUp": 1199})",
       std::nullopt},
      {"too small up, down kept", "rudp",
       R"({"carrier": "bulk-icmp", "state": "confirmed", "pUp": 1199, "pDownSeen": 1300})",
       SizeSeedPair{0, 1300}},
      {"wrong family", "udp", R"({"carrier": "bulk-udp", "state": "confirmed", "pUp": 1400})", std::nullopt},
      {"unknown carrier", "rudp", R"({"carrier": "bulk-tcp", "state": "confirmed", "pUp": 1400})",
       std::nullopt},
      {"pending report", "udp",
       R"({"carrier": "accel", "state": "confirmed", "pUp": 1400, "fragPending": true})", std::nullopt},
      {"not confirmed", "udp", R"({"carrier": "accel", "state": "searching", "pUp": 1400})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto seeds = withCarrier(c.family, c.carrier).confirmedSeeds();
    EXPECT_EQ(seeds[c.family], c.want) << c.label;
    // Comes after the lookup on purpose or not, it holds only if reading an absent family adds no
    // entry.
    EXPECT_EQ(seeds.empty(), !c.want) << c.label;
  }

  // The carrier alone would give a seed, so the empty result comes from the state of the block.
  auto legacy = withCarrier("udp", R"({"carrier": "accel", "state": "confirmed", "pUp": 1400})");
  legacy.state = SizesState::legacy;
  EXPECT_TRUE(legacy.confirmedSeeds().empty());
}

TEST(SizeSeeds, PairsAndRequestMaps) {
  auto pair = SizeSeedPair::fromMap(boost::json::parse(R"({"up": 1400.0, "down": "x"})"));
  EXPECT_EQ(pair, (SizeSeedPair{1400, 0}));
  EXPECT_EQ(SizeSeedPair::fromMap(boost::json::parse("[1400, 1400]")), std::nullopt);
  // Here the range is 1200 to 1500, so 1501 turns into 0 while 1200 is kept. 0 stands for no size
  // in that direction.
  EXPECT_EQ(SizeSeedPair::fromMap(boost::json::parse(R"({"up": 1501, "down": 1200})")),
            (SizeSeedPair{0, 1200}));
  EXPECT_EQ((SizeSeedPair{1300, 1250}).toString(), "SizeSeedPair(up 1300, down 1250)");
  // Up and down are not interchangeable: the repeated pair collapses, the swapped one stays.
  std::unordered_set<SizeSeedPair> set{{1300, 1250}, {1300, 1250}, {1250, 1300}};
  EXPECT_EQ(set.size(), 2u);

  // A pair of zeros is left out of the request, but one with a single size is written with its 0.
  // toString still shows both.
  SizeSeeds seeds{{"udp", {0, 0}}, {"rudp", {0, 1300}}};
  EXPECT_EQ(json::write(seeds.toRequestMap()), R"({"rudp":{"up":0,"down":1300}})");
  EXPECT_EQ(json::write(SizeSeeds{{"udp", {0, 0}}}.toRequestMap()), "{}");
  // Written as udp then rudp, although the seeds were given the other way round.
  EXPECT_EQ(json::write(SizeSeeds{{"rudp", {1300, 0}}, {"udp", {1454, 1500}}}.toRequestMap()),
            R"({"udp":{"up":1454,"down":1500},"rudp":{"up":1300,"down":0}})");
  EXPECT_EQ(seeds.toString(),
            "SizeSeeds({udp: SizeSeedPair(up 0, down 0), rudp: SizeSeedPair(up 0, down 1300)})");

  auto back = SizeSeeds::fromRequestMap(boost::json::parse(
      R"({"udp": {"up": 1199, "down": 0}, "rudp": {"up": 1400, "down": 1300.0}, "tcp": {"up": 1400}})"));
  ASSERT_TRUE(back);
  // 1199 is under the minimum and becomes 0, which leaves a pair of zeros, so the family is
  // dropped.
  EXPECT_EQ((*back)["udp"], std::nullopt);
  EXPECT_EQ((*back)["rudp"], (SizeSeedPair{1400, 1300}));
  EXPECT_EQ((*back)["tcp"], std::nullopt);
  EXPECT_EQ(SizeSeeds::fromRequestMap(boost::json::parse("[]")), std::nullopt);
  // A family that is not an object is skipped, giving empty seeds; only a top level that is no
  // object gives nullopt.
  EXPECT_TRUE(SizeSeeds::fromRequestMap(boost::json::parse(R"({"udp": 5})"))->empty());
  auto cleaned = SizeSeeds::fromRequestMap(
      boost::json::parse(R"({"udp": {"up": 1300.0, "down": 1199}, "rudp": {"up": "1400"}})"));
  ASSERT_TRUE(cleaned);
  // The good half survives: 1199 becomes 0 and 1300 stays. For rudp the string "1400" is no
  // number, so nothing is left.
  EXPECT_EQ((*cleaned)["udp"], (SizeSeedPair{1300, 0}));
  EXPECT_EQ((*cleaned)["rudp"], std::nullopt);
  // 1300.5 is not whole and 1501 is too large, so both halves fall away and the pair with them.
  EXPECT_TRUE(
      SizeSeeds::fromRequestMap(boost::json::parse(R"({"udp": {"up": 1300.5, "down": 1501}})"))->empty());
}

TEST(EntryCarrierSizes, ReadsWritesAndClassifiesStates) {
  auto e = EntryCarrierSizes::fromJson(boost::json::parse(
      R"({"carrier": "accel", "pUp": 1400, "pDown": 1501, "df": "yes", "state": "blackhole", "fragReport": "off"})"));
  ASSERT_TRUE(e);
  // The bad values are dropped one by one, and the writer then omits their keys, so reading its
  // output gives an equal entry. Only a missing or empty carrier rejects the whole entry.
  EXPECT_EQ(e->pDown, std::nullopt);
  EXPECT_EQ(e->df, std::nullopt);
  EXPECT_EQ(json::write(e->toJson()),
            R"({"carrier":"accel","pUp":1400,"state":"blackhole","fragReport":"off"})");
  EXPECT_EQ(EntryCarrierSizes::fromJson(e->toJson()), e);
  EXPECT_EQ(EntryCarrierSizes::fromJson(boost::json::parse(R"({"carrier": ""})")), std::nullopt);
  EXPECT_EQ(EntryCarrierSizes::fromJson(boost::json::parse(R"({"pUp": 1400})")), std::nullopt);

  // No state is both lowered and in progress, and confirmed or no state is neither.
  struct Case {
    std::optional<std::string> state;
    bool lowered, inProgress;
  } cases[] = {{"blackhole", true, false}, {"givenUp", true, false},    {"start", false, true},
               {"searching", false, true}, {"confirmed", false, false}, {std::nullopt, false, false}};
  for (const auto& c : cases) {
    EntryCarrierSizes x{"accel", {}, {}, {}, c.state, {}};
    EXPECT_EQ(x.lowered(), c.lowered) << c.state.value_or("(none)");
    EXPECT_EQ(x.inProgress(), c.inProgress) << c.state.value_or("(none)");
  }
  EntryCarrierSizes a{"accel", 1400, 1300, true, "confirmed", "trusted"};
  EntryCarrierSizes b = a;
  EXPECT_EQ(std::hash<EntryCarrierSizes>{}(a), std::hash<EntryCarrierSizes>{}(b));
  // The report is the last field, so this shows that equality reaches to the end of the struct.
  b.fragReport = "off";
  EXPECT_NE(a, b);
}

TEST(SizeEngine, SettingListAndSwitch) {
  EXPECT_EQ(parseSizeEngines(""), std::set<SizeEngine>{});
  // Blanks around names are trimmed, while empty items, unknown names and "Android" with its
  // capital letter are skipped without spoiling the rest.
  EXPECT_EQ(parseSizeEngines(" desktopHelper , apple,bogus,,Android"),
            (std::set<SizeEngine>{SizeEngine::desktopHelper, SizeEngine::apple}));
  // An empty second argument leaves negotiated sizes switched on for all four kinds.
  for (auto kind :
       {SizeEngine::apple, SizeEngine::android, SizeEngine::desktopHelper, SizeEngine::windowsStore})
    EXPECT_TRUE(negotiatedSizesEnabled(kind, {})) << toString(kind);
  EXPECT_EQ(toString(SizeEngine::windowsStore), "SizeEngine.windowsStore");
  // A null gives no report instead of an error.
  EXPECT_EQ(parseFragReport(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qb

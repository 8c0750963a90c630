/*
 * Checks how the engine's capability map is read, written, compared and found inside a
 * capabilities answer. Reading has two levels of strictness: a bad executor or build number
 * refuses the whole map, while a bad lane, candidate or CPU field loses just that piece. Small
 * helpers wrap a JSON fragment in a valid top level so that each test varies one part. Maps are
 * also written back out and read again, which must give an equal value.
 */
#include "qb_core/auto/auto_capabilities.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <unordered_set>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Throws on text that is not JSON, so the malformed cases below are well-formed JSON of the wrong
// shape or type.
value parse(std::string_view s) { return boost::json::parse(s); }

// The cdn.wss lane is unsupported yet has a connection limit, and powerSave is absent while
// thermalPressure is false; the reader has to treat these differently.
constexpr const char* kCaps = R"({
  "planExecutor": "host", "engineBuild": 102,
  "lanes": {
    "tcp.primary": {"supported": true, "maxConnections": 8,
                    "candidates": [{"count": 1, "half": false}, {"count": 4, "half": true}],
                    "qos": true, "udpAccel": false, "interval": true, "minBudgetMs": 8000},
    "restricted.dns": {"supported": true},
    "cdn.wss": {"supported": false, "maxConnections": 2}
  },
  "cpu": {"scope": "helperAndClient", "unit": "cpuSeconds", "systemLoad": true, "thread": false,
          "thermalPressure": false}
})";

TEST(AutoCapabilities, ReadsWritesAndReadsBackEqual) {
  auto caps = AutoCapsV1::fromMap(parse(kCaps));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->engineBuild, 102);
  EXPECT_EQ(caps->supportedLanes(), (std::vector<AutoLane>{AutoLane::tcpPrimary, AutoLane::restrictedDns}));
  const AutoLaneCaps& tcp = caps->lane(AutoLane::tcpPrimary);
  EXPECT_EQ(tcp.maxConnections, 8);
  // A candidate matches on both count and half: {4, true} is listed, {4, false} is not.
  EXPECT_TRUE(tcp.applies(4, true));
  EXPECT_FALSE(tcp.applies(4, false));
  EXPECT_EQ(tcp.minBudgetMs, 8000);
  // The limit of 2 given for this lane is dropped, because an unsupported lane keeps no other
  // detail.
  EXPECT_EQ(caps->lane(AutoLane::cdnWss), AutoLaneCaps::unsupported());
  ASSERT_TRUE(caps->cpu);
  EXPECT_EQ(caps->cpu->scope, CpuScope::helperAndClient);
  EXPECT_EQ(caps->cpu->powerSave, std::nullopt);

  EXPECT_EQ(AutoCapsV1::fromMap(caps->toMap()), caps);
  // Going through text as well shows that the written JSON carries everything equality looks at.
  EXPECT_EQ(AutoCapsV1::fromMap(parse(json::write(caps->toMap()))), caps);
  // The text is compared whole, so key order counts. The unsupported cdn.wss lane and the unset
  // powerSave are left out.
  EXPECT_EQ(
      json::write(caps->toMap()),
      R"({"planExecutor":"host","engineBuild":102,"lanes":{"tcp.primary":{"supported":true,)"
      R"("maxConnections":8,"candidates":[{"count":1,"half":false},{"count":4,"half":true}],"qos":true,)"
      R"("udpAccel":false,"interval":true,"minBudgetMs":8000},"restricted.dns":{"supported":true}},)"
      R"("cpu":{"scope":"helperAndClient","unit":"cpuSeconds","systemLoad":true,"thread":false,)"
      R"("thermalPressure":false}})");
  // The entry sits behind plain strings, which the search must step over.
  value answer = array{"status", "autoPlanV1", caps->toCapabilityEntry()};
  EXPECT_EQ(AutoCapsV1::fromCapabilities(answer), caps);
  EXPECT_EQ(caps->toString(), "AutoCapsV1(host, build 102, tcp.primary, restricted.dns)");
  EXPECT_EQ(AutoCountCandidate({4, true}).toString(), "(4, half)");
  EXPECT_EQ(json::write(AutoLaneCaps::unsupported().toMap()), R"({"supported":false})");

  // The helper writes "host" whatever the field holds.
  AutoCapsV1 frontend = *caps;
  frontend.planExecutor = PlanExecutor::frontend;
  EXPECT_EQ(frontend.toMap().at("planExecutor").as_string(), "host");
}

TEST(AutoCapabilities, FirstEntryWithCapsDecides) {
  // An empty build means that no caps were found. The first object holding the key settles the
  // result even when its value is null, so a later valid entry is not used as a fallback.
  struct Case {
    const char* name;
    const char* answer;
    std::optional<std::int64_t> build;
  } cases[] = {
      {"object, not a list", R"({"autoCapsV1": {"planExecutor": "host", "engineBuild": 1}})", std::nullopt},
      {"no entry", R"(["autoPlanV1", {"other": 1}])", std::nullopt},
      {"first wins", R"([{"autoCapsV1": {"planExecutor": "host", "engineBuild": 1}},
                         {"autoCapsV1": {"planExecutor": "host", "engineBuild": 2}}])",
       1},
      {"malformed first hides a valid second", R"([{"autoCapsV1": null},
                         {"autoCapsV1": {"planExecutor": "host", "engineBuild": 2}}])",
       std::nullopt},
      {"non-objects skipped", R"([["autoCapsV1"], "autoCapsV1",
                         {"autoCapsV1": {"planExecutor": "frontend", "engineBuild": 3}}])",
       3},
  };
  for (const auto& c : cases) {
    auto caps = AutoCapsV1::fromCapabilities(parse(c.answer));
    EXPECT_EQ(caps ? std::optional<std::int64_t>(caps->engineBuild) : std::nullopt, c.build) << c.name;
  }
}

TEST(AutoCapabilities, TopLevelFieldsRefuseTheMap) {
  // The build must be a whole number from 0 to 9007199254740991, which is 2^53 - 1, the end of the
  // range a double holds exactly. 12.0 counts as whole, 12.5 does not, and the executor name is
  // case-sensitive.
  struct Case {
    const char* executor;
    const char* build;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"("host")", "12", 12},
      {R"("host")", "12.0", 12},
      {R"("host")", "0", 0},
      {R"("host")", "9007199254740991", 9007199254740991},
      {R"("host")", "12.5", std::nullopt},
      {R"("host")", "-1", std::nullopt},
      {R"("host")", R"("12")", std::nullopt},
      {R"("host")", "true", std::nullopt},
      {R"("host")", "9007199254740992", std::nullopt},
      {R"("Host")", "12", std::nullopt},
      {"null", "12", std::nullopt},
  };
  for (const auto& c : cases) {
    // The fragments are pasted in as raw JSON, which lets a case supply a string, a boolean or
    // null where a number or name belongs.
    std::string text = std::string(R"({"planExecutor":)") + c.executor + R"(,"engineBuild":)" + c.build + "}";
    auto caps = AutoCapsV1::fromMap(parse(text));
    EXPECT_EQ(caps ? std::optional<std::int64_t>(caps->engineBuild) : std::nullopt, c.want) << text;
  }
  EXPECT_FALSE(AutoCapsV1::fromMap(parse("[]")));
  // A readable top level with nothing else: no lanes, no CPU caps.
  auto bare = AutoCapsV1::fromMap(parse(R"({"planExecutor":"host","engineBuild":1,"lanes":[],"cpu":[]})"));
  ASSERT_TRUE(bare);
  // Arrays in place of the lanes and CPU objects are read as absent and do not refuse the map.
  EXPECT_TRUE(bare->lanes.empty());
  EXPECT_FALSE(bare->cpu);
}

// Puts the fragment under a real lane key beside an unknown one. The lane is returned by value
// because the parsed caps end with this call.
AutoLaneCaps laneOf(std::string_view laneJson) {
  std::string text = R"({"planExecutor":"host","engineBuild":1,"lanes":{"tcp.primary":)" +
                     std::string(laneJson) + R"(,"not.a.lane":{"supported":true}}})";
  auto caps = AutoCapsV1::fromMap(parse(text));
  EXPECT_TRUE(caps);
  EXPECT_LE(caps->lanes.size(), 1u);  // the unknown lane key is ignored
  return caps->lane(AutoLane::tcpPrimary);
}

std::vector<AutoCountCandidate> candidatesOf(std::string_view laneJson) {
  return laneOf(laneJson).candidates;
}

TEST(AutoCapabilities, LanesDegradeInsteadOfRefusing) {
  // Support needs a JSON true. The string "true", a missing flag and a lane that is not an object
  // all give the same unsupported value.
  EXPECT_EQ(laneOf(R"({"supported":"true"})"), AutoLaneCaps::unsupported());
  EXPECT_EQ(laneOf(R"({"maxConnections":4})"), AutoLaneCaps::unsupported());
  EXPECT_EQ(laneOf("7"), AutoLaneCaps::unsupported());

  using C = std::vector<AutoCountCandidate>;
  // Half with a count of 1 is dropped, although a count of 1 without half is accepted in the
  // sample above.
  EXPECT_EQ(candidatesOf(R"({"supported":true,"candidates":[{"count":1,"half":true}]})"), C{});
  EXPECT_EQ(
      candidatesOf(R"({"supported":true,"candidates":[{"count":4,"half":false},{"count":4,"half":false}]})"),
      (C{{4, false}}));
  // The lane's own limit filters the list: 4 exceeds 2 and goes, while 2 is equal to it and stays.
  EXPECT_EQ(candidatesOf(R"({"supported":true,"maxConnections":2,"candidates":[{"count":4,"half":false},
                              {"count":2,"half":true}]})"),
            (C{{2, true}}));
  // One good entry survives its bad neighbours: 4.0 reads as 4, but a numeric half, a count of 33,
  // a count in quotes and a bare number are skipped one by one.
  EXPECT_EQ(candidatesOf(R"({"supported":true,"candidates":[{"count":4.0,"half":false},{"count":4,"half":0},
                              {"count":33,"half":false},{"count":"2","half":false},5]})"),
            (C{{4, false}}));
  EXPECT_EQ(candidatesOf(R"({"supported":true,"candidates":{"count":4,"half":false}})"), C{});
  // An invalid limit becomes unset and filters nothing, so a candidate of 32 remains.
  for (const char* max : {"0", "33", "2.5", "true"}) {
    auto lane = laneOf(std::string(R"({"supported":true,"maxConnections":)") + max +
                       R"(,"candidates":[{"count":32,"half":true}]})");
    EXPECT_EQ(lane.maxConnections, std::nullopt) << max;
    EXPECT_EQ(lane.candidates, (C{{32, true}})) << max;
  }
  // Counts 2 to 21, each with and without half, give 40 distinct valid candidates, so no other
  // rule can shorten the list before the cap does.
  array many;
  for (int count = 2; count <= 21; ++count)
    for (bool half : {false, true}) many.push_back(object{{"count", count}, {"half", half}});
  ASSERT_EQ(many.size(), 40u);
  auto capped = candidatesOf(R"({"supported":true,"candidates":)" + json::write(many) + "}");
  ASSERT_EQ(capped.size(), 32u);
  EXPECT_EQ(capped.front(), (AutoCountCandidate{2, false}));
  // The first 32 entries are kept in order. At two per count that is 16 counts, 2 to 17, ending
  // with the half variant.
  EXPECT_EQ(capped.back(), (AutoCountCandidate{17, true}));

  // One hour in milliseconds is the highest budget accepted; one more leaves it unset instead of
  // clamping it.
  EXPECT_EQ(laneOf(R"({"supported":true,"minBudgetMs":3600000})").minBudgetMs, 3600000);
  EXPECT_EQ(laneOf(R"({"supported":true,"minBudgetMs":3600001})").minBudgetMs, std::nullopt);
  // For these flags a wrong type means unset, which differs from a real false such as the interval
  // here.
  EXPECT_EQ(laneOf(R"({"supported":true,"qos":"true","udpAccel":1,"interval":false})"),
            (AutoLaneCaps{true, std::nullopt, {}, std::nullopt, std::nullopt, false, std::nullopt}));
  EXPECT_EQ(json::write(laneOf(R"({"supported":true})").toMap()), R"({"supported":true})");
}

TEST(AutoCapabilities, CpuCapsReadLeniently) {
  auto cpuOf = [](const char* cpuJson) {
    auto caps = AutoCapsV1::fromMap(
        parse(std::string(R"({"planExecutor":"host","engineBuild":1,"cpu":)") + cpuJson + "}"));
    EXPECT_TRUE(caps);
    return caps->cpu;
  };
  EXPECT_EQ(cpuOf("[]"), std::nullopt);
  EXPECT_EQ(cpuOf("null"), std::nullopt);
  // An empty object still gives CPU caps with default values, unlike a value that is not an
  // object, which gives none.
  EXPECT_EQ(cpuOf("{}"), AutoCpuCaps{});
  // Bad values fall back by kind of field: systemLoad becomes false, while scope and
  // thermalPressure become unset. The valid fields beside them are kept.
  auto odd = cpuOf(R"({"scope":"HelperAndClient","unit":"percentOfOneCore","systemLoad":1,"thread":true,
                        "thermalPressure":"yes","powerSave":true})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->scope, std::nullopt);
  EXPECT_EQ(odd->unit, CpuUnit::percentOfOneCore);
  EXPECT_FALSE(odd->systemLoad);
  EXPECT_TRUE(odd->thread);
  EXPECT_EQ(odd->thermalPressure, std::nullopt);
  EXPECT_EQ(odd->powerSave, true);
  EXPECT_EQ(json::write(AutoCpuCaps{}.toMap()), R"({"systemLoad":false,"thread":false})");
}

TEST(AutoCapabilities, MissingLaneEqualsUnsupportedConstant) {
  AutoCapsV1 a{PlanExecutor::host, 5, {}, AutoCpuCaps{}};
  AutoCapsV1 b = a;
  // An explicit unsupported entry and a missing lane mean the same, so equality and hash must both
  // ignore the difference; equal values with different hashes would break lookups in an unordered
  // set.
  b.lanes.emplace(AutoLane::restrictedIcmp, AutoLaneCaps::unsupported());
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_TRUE(b.supportedLanes().empty());
  // The same entry counts as soon as it is supported, which shows that equality does not simply
  // skip this lane.
  b.lanes[AutoLane::restrictedIcmp].supported = true;
  EXPECT_NE(a, b);
  std::unordered_set<AutoCapsV1> set{a};
  EXPECT_EQ(set.count(b), 0u);
}

}  // namespace
}  // namespace qb

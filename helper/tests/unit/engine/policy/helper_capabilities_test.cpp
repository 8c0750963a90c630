/*
 * Checks the capability list that capabilitiesFor builds from a tunnel backend and an optional
 * engine build number. The list holds plain feature texts and, when a number is given, closes with
 * one object that carries the plan caps. Each test sets flags on a fake backend's build, requests
 * the list and compares texts, lane names or limits, either as raw JSON or read back through
 * AutoCapsV1. The tests start from a build with the features off, so a difference in the result
 * comes from the flag a test changed.
 */
#include "helper/engine/policy/helper_capabilities.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "helper/testing/fake_tunnel_backend.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;
using testing::FakeTunnelBackend;

// A JSON fragment without brackets, so a test can close it as a whole array or append more
// entries. The order matters, because the lists are compared as serialized text or as ordered
// vectors.
const char* const kFixedTexts =
    R"("maxConnections","halfConnection","udpAcceleration","additionalConnectionIntervalSec",)"
    R"("connectionDisconnectSpanSec","compression","mtu","qos","endpoints","setMtu","restricted",)"
    R"("transport.rudp.udp","transport.rudp.dns","transport.rudp.icmp","transport.cdnws")";

// Unlike the fixed texts, this is a complete array with its brackets. Counts double from 1 to 32,
// and from 4 upwards each count appears first with half false and then with half true.
const char* const kTcpCandidates =
    R"([{"count":1,"half":false},{"count":2,"half":false},{"count":4,"half":false},{"count":4,"half":true},)"
    R"({"count":8,"half":false},{"count":8,"half":true},{"count":16,"half":false},{"count":16,"half":true},)"
    R"({"count":32,"half":false},{"count":32,"half":true}])";

// The cloud flag is the one set to true, and that is what makes the expected lanes offer UDP
// acceleration. Turning it off here would change the udpAccel values in the expected JSON.
FakeTunnelBackend::Build plainBuild() {
  FakeTunnelBackend::Build b;
  b.serverName = false;
  b.noSoftEtherCloud = true;
  b.transportSelect = false;
  b.sniName = false;
  b.sniFallback = false;
  b.sizeNegotiation = false;
  return b;
}

// Skips entries that are not strings, so the caps object drops out and the order of the texts is
// kept.
std::vector<std::string> textsOf(const bj::array& caps) {
  std::vector<std::string> out;
  for (const auto& e : caps)
    if (e.is_string()) out.emplace_back(e.as_string());
  return out;
}

// The result refers into the caller's array, which must outlive it. When no entry matches, the
// test is marked failed and a static empty object is returned, since a reference to a local would
// dangle.
const bj::object& capsMapOf(const bj::array& caps) {
  for (const auto& e : caps)
    if (e.is_object() && e.as_object().contains("autoCapsV1")) return e.at("autoCapsV1").as_object();
  static const bj::object none;
  ADD_FAILURE() << "no autoCapsV1 entry in " << bj::serialize(caps);
  return none;
}

// Boost.JSON objects iterate in insertion order, so the names come out in the order the helper
// added the lanes. The at call throws if the map has no lanes, for example after capsMapOf has
// failed.
std::vector<std::string> laneNamesOf(const bj::array& caps) {
  std::vector<std::string> out;
  for (const auto& [key, value] : capsMapOf(caps).at("lanes").as_object()) out.emplace_back(key);
  return out;
}

TEST(HelperCapabilities, ABuildWithoutFeaturesAnnouncesTheFixedTextsThenThePlanEntries) {
  FakeTunnelBackend backend;
  backend.build = plainBuild();
  // The limits of a lane with a single full connection: one candidate, no QoS and no interval, but
  // UDP acceleration because plainBuild rules out the cloud.
  const std::string restricted =
      R"({"supported":true,"maxConnections":1,"candidates":[{"count":1,"half":false}],"qos":false,"udpAccel":true,"interval":false})";
  const std::string tcp = std::string(R"({"supported":true,"maxConnections":32,"candidates":)") +
                          kTcpCandidates + R"(,"qos":true,"udpAccel":true,"interval":true})";
  // The 102 in engineBuild is the number passed to capabilitiesFor below, and both TCP lanes share
  // one set of limits.
  const std::string want =
      std::string("[") + kFixedTexts + R"(,"autoEvidenceDigests","autoPlanV1",)" +
      R"({"autoCapsV1":{"planExecutor":"host","engineBuild":102,"lanes":{)" + R"("tcp.primary":)" + tcp +
      R"(,"tcp.other_ports":)" + tcp + R"(,"restricted.rudp":)" + restricted +
      R"(,"cdn.wss":{"supported":true,"maxConnections":4,"candidates":[{"count":1,"half":false},)"
      R"({"count":2,"half":false},{"count":4,"half":false},{"count":4,"half":true}],"qos":true,"udpAccel":false,"interval":true}},)"
      R"("cpu":{"scope":"helperAndClient","unit":"cpuSeconds","systemLoad":true,"thread":false,"thermalPressure":true,"powerSave":true}}}])";
  const bj::array caps = capabilitiesFor(backend, 102);
  // Parsing and serializing the expected text removes differences in formatting but keeps the
  // order of entries and keys, so a reordered list fails as well.
  EXPECT_EQ(bj::serialize(caps), bj::serialize(bj::parse(want)));

  // Without plan hosting only the texts remain, and a client reads no plan caps.
  const bj::array plain = capabilitiesFor(backend, std::nullopt);
  EXPECT_EQ(bj::serialize(plain), std::string("[") + kFixedTexts + "]");
  EXPECT_FALSE(AutoCapsV1::fromCapabilities(plain));
}

TEST(HelperCapabilities, EachFeatureOfTheClientBuildAddsItsTextAfterTheFixedOnes) {
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(FakeTunnelBackend::Build&);
    std::vector<std::string> added;
  };
  // The two SNI rows with a single flag expect no added text: tls.noSni needs both the name and
  // the fallback. The last row fixes the order of the added texts when all of them are present.
  const std::vector<Case> cases = {
      {"nothing", [](FakeTunnelBackend::Build&) {}, {}},
      {"transport selection",
       [](FakeTunnelBackend::Build& b) { b.transportSelect = true; },
       {"transportSelect"}},
      {"server-name verification",
       [](FakeTunnelBackend::Build& b) { b.serverName = true; },
       {"serverNameVerify"}},
      {"size negotiation",
       [](FakeTunnelBackend::Build& b) { b.sizeNegotiation = true; },
       {"negotiatedSizes"}},
      {"SNI name without the fallback", [](FakeTunnelBackend::Build& b) { b.sniName = true; }, {}},
      {"SNI fallback without the name", [](FakeTunnelBackend::Build& b) { b.sniFallback = true; }, {}},
      {"both SNI features",
       [](FakeTunnelBackend::Build& b) { b.sniName = b.sniFallback = true; },
       {"tls.noSni"}},
      {"everything",
       [](FakeTunnelBackend::Build& b) {
         b.transportSelect = b.serverName = b.sizeNegotiation = b.sniName = b.sniFallback = true;
       },
       {"transportSelect", "serverNameVerify", "negotiatedSizes", "tls.noSni"}},
  };
  const std::vector<std::string> fixed = textsOf(bj::parse(std::string("[") + kFixedTexts + "]").as_array());
  for (const Case& c : cases) {
    FakeTunnelBackend backend;
    backend.build = plainBuild();
    c.set(backend.build);
    std::vector<std::string> want = fixed;
    want.insert(want.end(), c.added.begin(), c.added.end());
    // The two plan texts follow the feature texts, so a new feature text belongs before them.
    want.push_back("autoEvidenceDigests");
    want.push_back("autoPlanV1");
    const bj::array caps = capabilitiesFor(backend, 102);
    EXPECT_EQ(textsOf(caps), want) << c.name;
    // textsOf drops the object, so the comparison above would not notice if it moved. This checks
    // its position separately.
    EXPECT_TRUE(caps.back().is_object()) << c.name << ": the caps map comes last";
  }
}

TEST(HelperCapabilities, TransportSelectionAddsTheDnsAndIcmpLanesBetweenRudpAndCdn) {
  FakeTunnelBackend backend;
  backend.build = plainBuild();
  // The temporary list lives until the end of the full expression, and laneNamesOf copies the
  // names out before that.
  EXPECT_EQ(laneNamesOf(capabilitiesFor(backend, 102)),
            (std::vector<std::string>{"tcp.primary", "tcp.other_ports", "restricted.rudp", "cdn.wss"}));
  backend.build.transportSelect = true;
  const bj::array caps = capabilitiesFor(backend, 102);
  EXPECT_EQ(laneNamesOf(caps), (std::vector<std::string>{"tcp.primary", "tcp.other_ports", "restricted.rudp",
                                                         "restricted.dns", "restricted.icmp", "cdn.wss"}));
  // Refers into caps, which is why the list is held in a named variable here.
  const auto& lanes = capsMapOf(caps).at("lanes").as_object();
  // The DNS and ICMP lanes must carry the same limits as the RUDP lane, so a change to one has to
  // reach all three.
  EXPECT_EQ(lanes.at("restricted.dns"), lanes.at("restricted.rudp"));
  EXPECT_EQ(lanes.at("restricted.icmp"), lanes.at("restricted.rudp"));
}

TEST(HelperCapabilities, UdpAccelerationIsOfferedOnlyWhileTheClientCannotReachTheCloudAskedAtEachRequest) {
  FakeTunnelBackend backend;
  backend.build = plainBuild();
  backend.build.transportSelect = true;
  const std::vector<AutoLane> accelLanes = {AutoLane::tcpPrimary, AutoLane::tcpOtherPorts,
                                            AutoLane::restrictedRudp, AutoLane::restrictedDns,
                                            AutoLane::restrictedIcmp};
  // Asks the backend again on each call, so a change to its build shows in the next result. The
  // value_or keeps a failed read from dereferencing an empty optional.
  auto read = [&] {
    auto caps = AutoCapsV1::fromCapabilities(capabilitiesFor(backend, 102));
    EXPECT_TRUE(caps);
    return caps.value_or(AutoCapsV1{});
  };
  const AutoCapsV1 before = read();
  for (AutoLane lane : accelLanes) EXPECT_EQ(before.lane(lane).udpAccel, true) << wireName(lane);

  // The VPN client is replaced by a build that may reach the SoftEther cloud.
  backend.build.noSoftEtherCloud = false;
  const AutoCapsV1 after = read();
  for (AutoLane lane : accelLanes) EXPECT_EQ(after.lane(lane).udpAccel, false) << wireName(lane);
  // The CDN lane offers no UDP acceleration in either state, so the cloud flag must not affect it.
  for (const AutoCapsV1& caps : {before, after}) EXPECT_EQ(caps.lane(AutoLane::cdnWss).udpAccel, false);
}

TEST(HelperCapabilities, LaneLimitsHoldWhateverTheBuild) {
  // Runs the four combinations of the two flags, calling helperAutoCaps directly without a
  // backend.
  for (bool transportSelect : {false, true}) {
    for (bool noCloud : {false, true}) {
      const AutoCapsV1 caps = helperAutoCaps(102, transportSelect, noCloud);
      // What a client reads back is what the helper meant.
      EXPECT_EQ(AutoCapsV1::fromMap(bj::value(caps.toMap())), caps);
      const AutoLaneCaps& cdn = caps.lane(AutoLane::cdnWss);
      EXPECT_EQ(cdn.maxConnections, 4);
      // Without this the loop below would pass on an empty list without checking a candidate.
      ASSERT_FALSE(cdn.candidates.empty());
      for (const auto& c : cdn.candidates) EXPECT_LE(c.count, 4) << c.toString();
      // Going through the supported lanes covers DNS and ICMP only in the runs where transport
      // selection adds them.
      for (AutoLane lane : caps.supportedLanes()) {
        EXPECT_FALSE(caps.lane(lane).minBudgetMs) << wireName(lane);
        if (lane != AutoLane::restrictedRudp && lane != AutoLane::restrictedDns &&
            lane != AutoLane::restrictedIcmp)
          continue;
        // The restricted lanes are held to one full connection, and the maximum must agree with
        // that single candidate.
        EXPECT_EQ(caps.lane(lane).candidates, (std::vector<AutoCountCandidate>{{1, false}}))
            << wireName(lane);
        EXPECT_EQ(caps.lane(lane).maxConnections, 1) << wireName(lane);
      }
    }
  }
}

}  // namespace
}  // namespace qb::helper

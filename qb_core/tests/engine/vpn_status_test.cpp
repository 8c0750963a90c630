/*
 * Checks how VpnStatus is read from an engine's JSON map, written back, copied and queried, and
 * how the fixed error texts are recognised. Reading has three levels of strictness: an unknown
 * state turns the whole status into an internal error, a wrong type in a core key throws
 * VpnStatusFormatError, and a bad value elsewhere leaves just its own field absent. readStatus and
 * connectedWith build the inputs for these. fullStatus supplies a filled status whose written text
 * is compared in full, read again and written once more.
 */
#include "qb_core/engine/vpn_status.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::object;
using boost::json::value;
using std::chrono::milliseconds;

// The built event and the expected text share this id, so the two cannot drift apart.
constexpr const char* kPlanId = "0f8fad5b-d9cb-469f-a165-70867728950e";

VpnStatus readStatus(std::string_view json) {
  return VpnStatus::fromMap(boost::json::parse(json).as_object());
}

// A connected map with one key set to the given JSON.
object connectedWith(std::string_view key, const char* json) {
  // The base map has a known state, so the unknown-state path cannot hide a failure in the key
  // under test. Assigning through m[key] replaces an entry that is already there, as for bytesIn
  // and serverId, and adds it otherwise.
  object m = boost::json::parse(R"({"state": "connected", "serverId": "srv-1", "bytesIn": 10})").as_object();
  m[key] = boost::json::parse(json);
  return m;
}

// A missing state and an explicit null give the same message, and a number is printed as its JSON
// text. State names are case-sensitive, so "Connected" is unknown too. The code and message come
// from the reader, so "busy" in the first case must not survive.
TEST(VpnStatus, UnknownStateBecomesAnInternalError) {
  auto empty = readStatus("{}");
  EXPECT_EQ(empty.state, VpnState::error);
  EXPECT_EQ(empty.errorCode, "internal");
  EXPECT_EQ(empty.errorMessage, "Unknown engine state: null");
  EXPECT_EQ(empty.bytesIn, 0);
  EXPECT_EQ(empty.bytesOut, 0);
  // All the flags must be false on this path, or an unreadable state could make a caller act on a
  // reconnect or kill switch request that nobody sent.
  EXPECT_FALSE(empty.needsReconnect || empty.killSwitchForced || empty.killSwitchHeld ||
               empty.udpAccelIgnored || empty.qosIgnored || empty.halfIgnored);

  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"state": "paused", "errorCode": "busy", "errorMessage": "server busy"})",
       "Unknown engine state: paused"},
      {R"({"state": "Connected"})", "Unknown engine state: Connected"},
      {R"({"state": null})", "Unknown engine state: null"},
      {R"({"state": 3})", "Unknown engine state: 3"},
      // The map's own error keys are not read, so their wrong types do not fail.
      {R"({"state": "paused", "errorCode": 5, "errorMessage": []})", "Unknown engine state: paused"},
  };
  for (const auto& c : cases) {
    auto s = readStatus(c.json);
    EXPECT_EQ(s.state, VpnState::error) << c.json;
    EXPECT_EQ(s.errorCode, "internal") << c.json;
    EXPECT_EQ(s.errorMessage, c.message) << c.json;
  }
  EXPECT_EQ(toString(VpnState::reconnecting), "VpnState.reconnecting");
}

// No conversion is tried for core keys: the text "12" is not a byte count and the number 1 is not
// a flag. Time values one millisecond beyond the limit in either direction fail, whether written
// as an integer or as 8640000000000001.0. The values 1e300 and 18446744073709551615 do not fit a
// signed 64-bit count, so the range must be checked before converting.
TEST(VpnStatus, WrongTypesInCoreKeysFailTheReading) {
  struct Case {
    const char* key;
    const char* json;
  } cases[] = {
      {"serverId", "5"},
      {"errorCode", "false"},
      {"errorMessage", "{}"},
      {"transport", "[\"tcp\"]"},
      {"bytesIn", "\"12\""},
      {"bytesOut", "true"},
      {"connections", "\"3\""},
      {"udpActive", "\"true\""},
      {"udpActive", "1"},
      {"connectedSince", "8640000000000001"},
      {"connectedSince", "-8640000000000001"},
      {"connectedSince", "1e300"},
      {"connectedSince", "18446744073709551615"},
      {"sampledAt", "8640000000000001.0"},
      {"sampledAt", "-1e20"},
  };
  for (const auto& c : cases)
    EXPECT_THROW(VpnStatus::fromMap(connectedWith(c.key, c.json)), VpnStatusFormatError)
        << c.key << " " << c.json;

  // EXPECT_THROW above proves just the type of the exception; here the text is checked as well,
  // since it must name the key that was wrong.
  try {
    VpnStatus::fromMap(connectedWith("bytesIn", "\"12\""));
    ADD_FAILURE() << "no failure";
  } catch (const VpnStatusFormatError& e) {
    EXPECT_STREQ(e.what(), "status key \"bytesIn\" is not a number");
  }
}

// Null counts as not given: optional fields become absent and byte counts become 0. Fractions are
// cut toward zero, so 12.9 gives 12 and -2.7 gives -2, not -3.
TEST(VpnStatus, NullsAndEdgesOfCoreKeysDoNotFail) {
  auto s =
      VpnStatus::fromMap(boost::json::parse(R"({"state": "connected", "serverId": null, "errorCode": null,
      "errorMessage": null, "transport": null, "bytesIn": null, "bytesOut": 12.9, "connections": -2.7,
      "udpActive": null, "connectedSince": 8640000000000000, "sampledAt": -8640000000000000.5})")
                             .as_object());
  EXPECT_EQ(s.serverId, std::nullopt);
  EXPECT_EQ(s.bytesIn, 0);
  EXPECT_EQ(s.bytesOut, 12);
  EXPECT_EQ(s.connections, -2);
  EXPECT_EQ(s.udpActive, std::nullopt);
  EXPECT_EQ(s.connectedSince, VpnStatus::Time(milliseconds(VpnStatus::kMaxTimeMs)));
  // At this size neighbouring doubles are 1 apart, so the written half is lost in parsing and the
  // value sits exactly on the lower limit.
  EXPECT_EQ(s.sampledAt, VpnStatus::Time(milliseconds(-VpnStatus::kMaxTimeMs)));

  // connectedSince must be whole; sampledAt is truncated.
  auto times = readStatus(
      R"({"state": "connected", "connectedSince": 1700000000000.5, "sampledAt": 1700000000000.9})");
  EXPECT_EQ(times.connectedSince, std::nullopt);
  EXPECT_EQ(times.sampledAt, VpnStatus::Time(milliseconds(1700000000000)));
  // Text in a time key makes the field absent, whereas text in bytesIn throws. A number out of
  // range in the same time key does throw, so the two kinds of bad time are handled differently.
  auto strings = readStatus(R"({"state": "connected", "connectedSince": "1700000000000", "sampledAt": "x"})");
  EXPECT_EQ(strings.connectedSince, std::nullopt);
  EXPECT_EQ(strings.sampledAt, std::nullopt);
}

// Each case sets one key, reads one field through a Getter and compares text. A Getter returns
// "absent" for an empty optional, so fields of different types fit in one table.
TEST(VpnStatus, BadValuesOutsideTheCoreDropOnlyTheirField) {
  using Getter = std::function<std::string(const VpnStatus&)>;
  // Takes a pointer to an optional number field. Going through the JSON writer keeps the type
  // visible: a clamped CPU value reads "100.0" while a whole MTU reads "1400".
  auto num = [](auto field) -> Getter {
    return [field](const VpnStatus& s) {
      auto v = s.*field;
      return v ? json::write(value(*v)) : std::string("absent");
    };
  };
  auto text = [](auto field) -> Getter {
    return [field](const VpnStatus& s) { return (s.*field).value_or("absent"); };
  };
  // The ranges differ in what happens outside them. An MTU of 499 or 1501 and a limit of 0 or 33
  // connections are dropped, but a CPU value of 150 or -3 is pulled to 100 or 0. A whole double
  // such as 443.0 passes for a port, the text "443" does not.
  Getter mtu = num(&VpnStatus::mtuApplied), cpu = num(&VpnStatus::cpuPercent);
  Getter limit = num(&VpnStatus::connectionsLimit), port = num(&VpnStatus::rudpPort);
  // Compares the length instead of the text, which keeps the 255-character case readable when it
  // fails.
  Getter lastError = [](const VpnStatus& s) {
    return s.lastError ? std::to_string(s.lastError->size()) : std::string("absent");
  };
  // These texts must match their form exactly and are not tidied first. For rudpBulk, "on" takes
  // no reason, while after "off:" a reason is needed; an empty one, one with a capital or one of
  // 25 letters is refused.
  Getter bulk = text(&VpnStatus::rudpBulk), detail = text(&VpnStatus::endDetail),
         sni = text(&VpnStatus::tlsSni);
  // name() gives the enum's own spelling, so the wire word network_lost is expected back as
  // networkLost. Known causes are matched after trimming and lowering the case, as " Auth_Failed "
  // shows, but "unknown" counts just when written exactly.
  Getter cause = [](const VpnStatus& s) {
    return s.endCause ? std::string(name(*s.endCause)) : std::string("absent");
  };
  Getter deviation = [](const VpnStatus& s) {
    return s.halfDeviation ? std::string(name(*s.halfDeviation)) : std::string("absent");
  };

  // Both sides of the length limit: 255 characters are kept, 256 make the field absent instead of
  // being shortened.
  const std::string chars255 = "\"" + std::string(255, 'e') + "\"";
  const std::string chars256 = "\"" + std::string(256, 'e') + "\"";
  struct Case {
    const char* key;
    // Owned text, because some cases are put together at run time and a pointer to such a
    // temporary would dangle.
    std::string json;
    Getter get;
    std::string want;
  } cases[] = {
      {"mtuApplied", "1400.0", mtu, "1400"},
      {"mtuApplied", "1400.5", mtu, "absent"},
      {"mtuApplied", "499", mtu, "absent"},
      {"mtuApplied", "500", mtu, "500"},  // 500, not the 576 of the size records
      {"mtuApplied", "1500", mtu, "1500"},
      {"mtuApplied", "1501", mtu, "absent"},
      {"lastError", "\"\"", lastError, "absent"},
      {"lastError", chars255, lastError, "255"},
      {"lastError", chars256, lastError, "absent"},
      {"cpuPercent", "150", cpu, "100.0"},
      {"cpuPercent", "-3", cpu, "0.0"},
      {"cpuPercent", "42.5", cpu, "42.5"},
      {"cpuPercent", "\"50\"", cpu, "absent"},
      {"connectionsLimit", "0", limit, "absent"},
      {"connectionsLimit", "32", limit, "32"},
      {"connectionsLimit", "33", limit, "absent"},
      {"rudpPort", "65536", port, "absent"},
      {"rudpPort", "\"443\"", port, "absent"},
      {"rudpPort", "443.0", port, "443"},
      {"rudpBulk", "\"on\"", bulk, "on"},
      {"rudpBulk", "\"off:\"", bulk, "absent"},
      {"rudpBulk", "\"off:Peer\"", bulk, "absent"},
      {"rudpBulk", "\"rx-only:peer-lost\"", bulk, "rx-only:peer-lost"},
      {"rudpBulk", "\"off:abcdefghijklmnopqrstuvwxy\"", bulk, "absent"},
      {"rudpBulk", "\"on:x\"", bulk, "absent"},
      {"tlsSni", "\"omitted\"", sni, "omitted"},
      {"tlsSni", "\"Omitted\"", sni, "absent"},
      {"endCause", "\"network_lost\"", cause, "networkLost"},
      {"endCause", "\" Auth_Failed \"", cause, "authFailed"},
      {"endCause", "\"unknown\"", cause, "unknown"},
      {"endCause", "\"coffee\"", cause, "absent"},
      {"endCause", "\" unknown\"", cause, "absent"},
      {"endCause", "7", cause, "absent"},
      {"endDetail", "\"-tls_13\"", detail, "-tls_13"},
      {"endDetail", "\"Tls\"", detail, "absent"},
      {"endDetail", "\"-\"", detail, "absent"},
      {"endDetail", "\"" + std::string(41, 'a') + "\"", detail, "absent"},
      {"halfDeviation", "\"serverRefused\"", deviation, "serverRefused"},
      {"halfDeviation", "\"ServerRefused\"", deviation, "absent"},
  };
  for (const auto& c : cases) {
    VpnStatus s = VpnStatus::fromMap(connectedWith(c.key, c.json.c_str()));
    EXPECT_EQ(c.get(s), c.want) << c.key << " " << c.json;
    // The neighbouring core field must still be read, which shows that a bad value did not end the
    // reading early.
    EXPECT_EQ(s.serverId, "srv-1");
  }
}

// Each nested record is refused for a reason of its own, such as an array in place of an object or
// a version of 2 where 1 is written. No refusal throws, and the state itself is still read.
TEST(VpnStatus, NestedRecordsThatFailTheirReaderAreAbsent) {
  auto s =
      readStatus(R"({"state": "connected", "effective": [], "auto": {"planId": "x"}, "cpu": {"version": 2},
                    "sizes": {"v": 2, "state": "negotiated"}})");
  EXPECT_EQ(s.effective, std::nullopt);
  EXPECT_EQ(s.autoEvent, std::nullopt);
  EXPECT_EQ(s.cpu, std::nullopt);
  EXPECT_FALSE(s.sizes);
  EXPECT_FALSE(s.sizesNegotiated());
}

// These eleven keys are written even when they hold null or zero. Flags that are false and other
// absent fields are left out, so the exact text catches a key that moves from one group to the
// other.
TEST(VpnStatus, DisconnectedStatusWritesTheAlwaysKeysOnly) {
  EXPECT_EQ(json::write(disconnectedStatus().toMap()),
            R"({"state":"disconnected","serverId":null,"connectedSince":null,"bytesIn":0,"bytesOut":0,)"
            R"("errorCode":null,"errorMessage":null,"connections":null,"udpActive":null,"cpuPercent":null,)"
            R"("transport":null})");
  // Equal addresses mean that callers share one object and do not each get a copy.
  EXPECT_EQ(&disconnectedStatus(), &disconnectedStatus());
  EXPECT_EQ(disconnectedStatus().toString(), "VpnStatus(disconnected, null, null)");
}

// Builds the status used by the round-trip and copy tests. Its values must lie inside the ranges
// the reader accepts, or a field would vanish on the way back. A field added here also has to be
// added, in writing order, to the expected text in WrittenMapReadsBackEveryField.
VpnStatus fullStatus() {
  VpnStatus s;
  s.state = VpnState::connected;
  s.serverId = "srv-7";
  s.connectedSince = VpnStatus::Time(milliseconds(1700000000123));
  // Larger than 32 bits can hold, so a narrowed byte counter would change the text.
  s.bytesIn = 123456789012;
  s.bytesOut = 42;
  s.sampledAt = VpnStatus::Time(milliseconds(1700000005999));
  s.errorCode = "remote_disconnect";
  s.errorMessage = "The server closed the session";
  s.lastError = "socket closed";
  s.needsReconnect = true;
  s.connections = 4;
  // An optional flag set to false must be written as false and not be taken for absent; halfActive
  // below checks the same for a key that is otherwise left out.
  s.udpActive = false;
  // 12.5, like 0.25 below, has an exact binary form, so the written text is the same on the way
  // out and back.
  s.cpuPercent = 12.5;
  s.transport = "rudp.dns";
  s.rudpPort = 5353;
  s.cdnHost = "edge.example.net";
  s.cdnEdge = "192.0.2.10";
  s.cdnPort = 443;
  s.killSwitchForced = true;
  s.killSwitchHeld = true;
  s.udpAccelIgnored = true;
  s.qosIgnored = true;
  s.halfIgnored = true;
  s.connectionsLimit = 8;
  s.connectionsRaisedTo = 4;
  s.mtuApplied = 1380;
  s.halfActive = false;
  s.halfDeviation = DeviationReason::engineLimit;
  EffectiveTunnelProfile effective;
  effective.grantedConnections = 4;
  effective.dataPath = EffectiveDataPath::dns;
  effective.deviations = std::vector<EffectiveDeviation>{{"udpActive", DeviationReason::lane}};
  s.effective = effective;
  AutoEvent event;
  // The absent fourth member has no key in the expected text, which shows that absent parts of the
  // envelope are skipped.
  event.envelope = {kPlanId, {"e1", 2}, "s1", std::nullopt, AutoProtection::held};
  event.eventSeq = 3;
  event.kind = "attemptStart";
  event.lane = AutoLane::restrictedDns;
  s.autoEvent = event;
  CpuSampleV1 cpu;
  cpu.sampledAtMonoMs = 99;
  cpu.windowMs = 1000;
  cpu.vpnCpuSeconds = 0.25;
  cpu.scope = CpuScope::helperAndClient;
  s.cpu = cpu;
  s.rudpBulk = "off:mtu";
  s.tlsSni = "omitted";
  SessionSizes sizes;
  sizes.state = SizesState::negotiated;
  sizes.tun = 1400;
  s.sizes = sizes;
  s.endCause = SessionEndCause::serverClosed;
  s.endDetail = "remote_close";
  return s;
}

TEST(VpnStatus, WrittenMapReadsBackEveryField) {
  const VpnStatus s = fullStatus();
  const std::string text = json::write(s.toMap());
  // Fixes the key names, their order and the wire spelling of enum values, for instance
  // server_closed and restricted.dns. Comparing whole text also catches an extra key.
  EXPECT_EQ(
      text,
      std::string(
          R"({"state":"connected","serverId":"srv-7","connectedSince":1700000000123,"bytesIn":123456789012,)"
          R"("bytesOut":42,"sampledAt":1700000005999,"errorCode":"remote_disconnect",)"
          R"("errorMessage":"The server closed the session","lastError":"socket closed","needsReconnect":true,)"
          R"("connections":4,"udpActive":false,"cpuPercent":12.5,"transport":"rudp.dns","rudpPort":5353,)"
          R"("cdnHost":"edge.example.net","cdnEdge":"192.0.2.10","cdnPort":443,"killSwitchForced":true,)"
          R"("killSwitchHeld":true,"udpAccelIgnored":true,"qosIgnored":true,"halfIgnored":true,)"
          R"("connectionsLimit":8,"connectionsRaisedTo":4,"mtuApplied":1380,"halfActive":false,)"
          R"("halfDeviation":"engineLimit","effective":{"grantedConnections":4,"dataPath":"dns",)"
          R"("deviations":[{"field":"udpActive","reason":"lane"}]},"auto":{"planId":")") +
          kPlanId +
          R"(","intent":{"hostEpoch":"e1","seq":2},"stageId":"s1","protection":"held","eventSeq":3,)"
          R"("kind":"attemptStart","lane":"restricted.dns"},"cpu":{"version":1,"sampledAtMonoMs":99,)"
          R"("windowMs":1000,"vpnCpuSeconds":0.25,"scope":"helperAndClient"},"rudpBulk":"off:mtu",)"
          R"("tlsSni":"omitted","sizes":{"v":1,"state":"negotiated","tun":1400},"endCause":"server_closed",)"
          R"("endDetail":"remote_close"})");

  const VpnStatus back = VpnStatus::fromMap(boost::json::parse(text).as_object());
  // Writing the read status again gives the same text: every field came back.
  EXPECT_EQ(json::write(back.toMap()), text);
  // Direct comparisons back up the text check: a field lost by both the reader and the writer's
  // second pass would fail here too.
  EXPECT_EQ(back.connectedSince, s.connectedSince);
  EXPECT_EQ(back.sampledAt, s.sampledAt);
  EXPECT_EQ(back.effective, s.effective);
  EXPECT_EQ(back.autoEvent, s.autoEvent);
  EXPECT_EQ(back.cpu, s.cpu);
  EXPECT_TRUE(back.sizesNegotiated());
  EXPECT_FALSE(back.rudpBulkOn());
  EXPECT_TRUE(back.sniOmitted());
  EXPECT_EQ(back.toString(), "VpnStatus(connected, srv-7, remote_disconnect)");
}

TEST(VpnStatus, CopyWithReplacesOnlyTheGivenFields) {
  const VpnStatus s = fullStatus();
  // An empty set of changes must leave every written key as it was.
  const VpnStatus same = s.copyWith({});
  EXPECT_EQ(json::write(same.toMap()), json::write(s.toMap()));

  EffectiveTunnelProfile effective;
  effective.liveConnections = 0;
  // The copy starts from the event in s, so the sequence number 4 is the one difference and the
  // original status keeps its 3.
  AutoEvent event = *s.autoEvent;
  event.eventSeq = 4;
  const VpnStatus changed =
      s.copyWith({.bytesIn = 1, .bytesOut = 2, .effective = effective, .autoEvent = event});
  EXPECT_EQ(changed.bytesIn, 1);
  EXPECT_EQ(changed.bytesOut, 2);
  EXPECT_EQ(changed.effective, effective);
  EXPECT_EQ(changed.autoEvent->eventSeq, 4);
  EXPECT_EQ(changed.serverId, s.serverId);
  EXPECT_EQ(changed.connectedSince, s.connectedSince);
  EXPECT_EQ(changed.cpu, s.cpu);

  // Fields that were not named, among them the nested record, come from s and do not fall back to
  // defaults.
  const VpnStatus onlyIn = s.copyWith({.bytesIn = 7});
  EXPECT_EQ(onlyIn.bytesIn, 7);
  EXPECT_EQ(onlyIn.bytesOut, s.bytesOut);
  EXPECT_EQ(onlyIn.effective, s.effective);
}

TEST(VpnStatus, FlagHelpersNeedTheExactWords) {
  VpnStatus s;
  EXPECT_FALSE(s.sizesNegotiated() || s.rudpBulkOn() || s.sniOmitted());
  // A sizes record that is present is not enough; its state must be negotiated. In the same way a
  // bulk text of "rx-only:peer-lost" is not counted as on.
  s.sizes = SessionSizes{};
  s.sizes->state = SizesState::legacy;
  EXPECT_FALSE(s.sizesNegotiated());
  s.rudpBulk = "rx-only:peer-lost";
  EXPECT_FALSE(s.rudpBulkOn());
  s.rudpBulk = "on";
  EXPECT_TRUE(s.rudpBulkOn());
}

// A client refusal is matched as a whole text, so one trailing space is enough to miss. The fixed
// texts include the refusals and also the firewall message, which is not a refusal.
TEST(VpnErrorMessage, FixedTexts) {
  const std::string refusals[] = {
      "tls: the VPN client cannot verify the server name; reinstall or update the app",
      "tls: no server name to verify for this server; update the app",
      "the VPN client cannot protect its management port; reinstall or update the app",
  };
  for (const auto& r : refusals) {
    EXPECT_TRUE(isClientRefusal(r)) << r;
    EXPECT_TRUE(isFixedText(r)) << r;
    EXPECT_FALSE(isClientRefusal(r + " ")) << r;
  }
  const std::string firewall =
      "Windows Firewall is off or managed by another program, so the kill switch cannot block traffic";
  EXPECT_FALSE(isClientRefusal(firewall));
  EXPECT_TRUE(isFixedText(firewall));
  EXPECT_FALSE(isFixedText(std::nullopt));
  EXPECT_FALSE(isFixedText("tls: install: missing certificate"));

  // A broken install is recognised by the prefix "tls: install:" with its colon. The bare prefix
  // counts, while "tls: installed" does not.
  EXPECT_TRUE(isBrokenInstall("tls: install: missing certificate"));
  EXPECT_TRUE(isBrokenInstall("tls: install:"));
  EXPECT_FALSE(isBrokenInstall("tls: installed"));
  EXPECT_FALSE(isBrokenInstall(std::nullopt));

  VpnStatus s;
  s.errorMessage = refusals[1];
  EXPECT_TRUE(isClientRefusal(s.errorMessage));
}

}  // namespace
}  // namespace qb

/*
 * Pins the rules of the connection plan parser: what a plan map must contain, which check comes
 * first and how a fault is named. One valid plan text is the base; helpers reach into a parsed
 * copy, a case changes it, and a wrapper turns the parser's exception into a code and a path that
 * can be compared. The parser stops at one fault, so a case breaks a single rule, or several on
 * purpose to show their order. The last tests cover the lenient profile reader, text forms, the
 * staleness window and the selection of TCP stages.
 */
#include "qb_core/auto/auto_plan.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>

#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Many cases lean on these numbers. The budgets add up to 20000 + 15000 + 10000 = 45000 ms, below
// the deadline of 60000, and the plan expires 600000 ms after its issue. The stages show the three
// target shapes: TCP with ports, DNS with an empty port list, and CDN with nothing but a server
// ID.
constexpr const char* kPlan = R"({
  "schemaVersion": 1, "policyRevision": 7, "planId": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "issuedAtMs": 1700000000000, "expiresAtMs": 1700000600000, "directoryRev": "rev-42",
  "minEngineBuild": 100, "deadlineMs": 60000,
  "stages": [
    {"stageId": "s1", "lane": "tcp.primary", "budgetMs": 20000,
     "profile": {"count": 4, "half": true, "udpAccel": true, "qos": false, "mtu": 1400,
                 "compression": false, "intervalSec": 1},
     "targets": [{"serverId": "srv-1", "dial": "vpn1.example.net", "tlsName": "vpn1.example.net",
                  "ports": [443, 992]}]},
    {"stageId": "s2", "lane": "restricted.dns", "budgetMs": 15000,
     "profile": {"count": 1, "half": false, "udpAccel": false, "qos": true, "mtu": 1200,
                 "compression": true, "intervalSec": 0},
     "targets": [{"serverId": "srv-2", "dial": "10.0.0.2", "tlsName": "vpn2.example.net", "ports": []}]},
    {"stageId": "s3", "lane": "cdn.wss", "budgetMs": 10000,
     "profile": {"count": 2, "half": false, "udpAccel": false, "qos": false, "mtu": 1300,
                 "compression": false, "intervalSec": 10},
     "targets": [{"serverId": "srv-3"}]}
  ]
})";

// Parses anew on each call, so a mutation stays within its case.
value basePlan() { return boost::json::parse(kPlan); }
// Returns a reference into the plan, which lets a case edit it in place. Adding or erasing stages
// can invalidate it, so fetch it again after such a change.
object& stage(value& p, std::size_t i) { return p.at("stages").as_array()[i].as_object(); }
// The subscript inserts a null for a missing key and as_object then throws, so a case must not
// call this after it has removed the profile.
object& profile(value& p, std::size_t i) { return stage(p, i)["profile"].as_object(); }
object& target(value& p, std::size_t i, std::size_t j) {
  return stage(p, i)["targets"].as_array()[j].as_object();
}

// Maps nested `levels` deep, the innermost holding `inner`.
value nested(int levels, value inner) {
  value v = std::move(inner);
  // Wraps from the inside out: two levels around 1 give {"k":{"k":1}}. The plan itself is depth 1,
  // so 15 levels under a top-level key end at depth 16 and 16 levels at depth 17.
  for (int i = 0; i < levels; ++i) {
    object o;
    o["k"] = std::move(v);
    v = std::move(o);
  }
  return v;
}

// Keeps copies of the two strings, so they can be compared after the exception is gone.
struct Fault {
  std::string code;
  std::string path;
};

// Empty means the plan was accepted. Only the format exception is caught; another type passes
// through and fails the test, which keeps unexpected errors from looking like a plan fault.
std::optional<Fault> faultOf(const value& v) {
  try {
    AutoPlanV1::fromMap(v);
    return std::nullopt;
  } catch (const AutoPlanFormatException& e) {
    return Fault{e.code(), e.path()};
  }
}

TEST(AutoPlan, BasePlanParsesAndRoundTrips) {
  AutoPlanV1 plan = AutoPlanV1::fromMap(basePlan());
  ASSERT_EQ(plan.stages.size(), 3u);
  EXPECT_EQ(plan.stages[0].targets[0].ports, (std::vector<int>{443, 992}));
  // A CDN target has no dial, and the reader leaves the optional empty instead of storing an empty
  // string.
  EXPECT_FALSE(plan.stages[2].targets[0].dial);
  EXPECT_EQ(plan.budgetTotalMs(), 45000);
  EXPECT_FALSE(plan.uncalibrated);

  EXPECT_EQ(AutoPlanV1::fromMap(plan.toMap()), plan);
  EXPECT_EQ(plan.validate(), plan);
  // The second plan is parsed separately, so the hash must depend on content and not on addresses.
  EXPECT_EQ(AutoPlanV1::fromMap(basePlan()).hash(), plan.hash());
  AutoPlanV1 other = plan;
  // Port order is part of equality: 992, 443 is a different plan from 443, 992.
  other.stages[0].targets[0].ports = {992, 443};
  EXPECT_NE(other, plan);
  // Through text as well: whole numbers stay numbers, keys in written order.
  std::string text = json::write(plan.toMap());
  EXPECT_EQ(AutoPlanV1::fromMap(boost::json::parse(text)), plan);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\"schemaVersion\":1,\"policyRevision\":7,\"planId\":", 0), 0u) << text;
  // Absent and empty are written differently: the CDN target has no ports key at all, while the
  // DNS target writes an empty list. The parser depends on this, since it demands the key for DNS
  // and refuses it for CDN.
  EXPECT_EQ(json::write(plan.stages[2].targets[0].toMap()), R"({"serverId":"srv-3"})");
  EXPECT_EQ(json::write(plan.stages[1].targets[0].toMap()),
            R"({"serverId":"srv-2","dial":"10.0.0.2","tlsName":"vpn2.example.net","ports":[]})");

  plan.uncalibrated = true;
  value written = plan.toMap();
  EXPECT_TRUE(written.as_object().at("uncalibrated").as_bool());
  EXPECT_EQ(AutoPlanV1::fromMap(written), plan);
}

TEST(AutoPlan, ReadingIgnoresKeyOrderAndUnknownKeys) {
  value p = basePlan();
  object reversed;
  auto& o = p.as_object();
  // The end iterator cannot be dereferenced, so the step back comes first; the loop finishes after
  // the first key has been copied.
  for (auto it = o.end(); it != o.begin();) {
    --it;
    reversed[it->key()] = it->value();
  }
  reversed["futureKey"] = array{1, 2};
  stage(p, 0)["note"] = "x";
  // The note was added to the plan after the loop had copied the stages, so they are copied again.
  // Assigning to an existing key keeps its place, and the reversed order stays.
  reversed["stages"] = p.at("stages");
  EXPECT_EQ(AutoPlanV1::fromMap(reversed), AutoPlanV1::fromMap(p));
}

// Holds the permitted side of the limits; many rows have a partner just past the limit in the
// table of faults below.
TEST(AutoPlan, AcceptedEdges) {
  using Mutate = std::function<void(value&)>;
  struct Case {
    const char* name;
    Mutate mutate;
  } cases[] = {
      {"schemaVersion as whole real", [](value& p) { p.as_object()["schemaVersion"] = 1.0; }},
      {"whole reals as integers",
       [](value& p) {
         // Whole reals must pass as integers at several depths: in a profile, in a stage and
         // inside a port list.
         profile(p, 0)["count"] = 4.0;
         stage(p, 0)["budgetMs"] = 20000.0;
         target(p, 0, 0)["ports"] = array{443.0};
       }},
      {"largest safe revision", [](value& p) { p.as_object()["policyRevision"] = 9007199254740991LL; }},
      {"minEngineBuild 0", [](value& p) { p.as_object()["minEngineBuild"] = 0; }},
      {"expiry exactly one day", [](value& p) { p.as_object()["expiresAtMs"] = 1700000000000LL + 86400000; }},
      {"deadline equal to budgets", [](value& p) { p.as_object()["deadlineMs"] = 45000; }},
      {"half with two connections",
       [](value& p) {
         // Two is the smallest count that may be combined with half; the same flag with one
         // connection is a fault.
         profile(p, 0)["count"] = 2;
         profile(p, 0)["half"] = true;
       }},
      {"mtu bounds",
       [](value& p) {
         // Both ends are inclusive: 576 and 1500 pass, 575 and 1501 do not.
         profile(p, 0)["mtu"] = 576;
         profile(p, 1)["mtu"] = 1500;
       }},
      {"32 distinct ports",
       [](value& p) {
         array ports;
         // Counts upwards because the ports in a list must differ; a repeated value would be
         // refused for that reason and not test the limit of 32.
         for (int i = 1; i <= 32; ++i) ports.push_back(i);
         target(p, 0, 0)["ports"] = ports;
       }},
      {"tcp.primary then cdn.wss",
       [](value& p) {
         auto& stages = p.as_object()["stages"].as_array();
         // Removes the DNS stage in the middle. Lanes may be skipped, as long as those that remain
         // keep their order.
         stages.erase(stages.begin() + 1);
       }},
      {"dial of 253 characters",
       [](value& p) {
         // Three labels of 63, one of 61 and three dots make 3 * 63 + 61 + 3 = 253, the longest
         // accepted name.
         std::string host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                            "." + std::string(61, 'd');
         // A failed assertion leaves only this lambda, not the test, and it compiles because the
         // lambda returns nothing.
         ASSERT_EQ(host.size(), 253u);
         target(p, 0, 0)["dial"] = host;
       }},
      {"same server with other dial",
       [](value& p) {
         // Takes a copy, because the list grows below and a reference to its first element could
         // become invalid.
         object t = target(p, 0, 0);
         // Targets count as repeated only when server ID and dial both match, so one server may
         // appear under two names.
         t["dial"] = "vpn1b.example.net";
         stage(p, 0)["targets"].as_array().push_back(t);
       }},
      {"secret name with hyphen under unknown key",
       [](value& p) {
         // Secret names are matched as whole keys: these merely contain such a word and pass as
         // unknown keys.
         p.as_object()["extra"] = object{{"pass-word", 1}, {"secretKey", 2}, {"tokens", 3}};
       }},
      {"map at depth 16 with scalars only", [](value& p) { p.as_object()["x"] = nested(15, value(1)); }},
      // Duplicate keys are not refused: the decoder keeps the last value.
      {"duplicate key", [](value&) {}},
  };
  for (auto& c : cases) {
    value p = basePlan();
    c.mutate(p);
    auto fault = faultOf(p);
    // The message dereferences the fault, which works because the streamed part is evaluated only
    // when the check fails, and then a fault exists.
    EXPECT_FALSE(fault) << c.name << ": " << fault->code << " at " << fault->path;
  }
  // This case has to start from text, since a parsed object cannot hold the same key twice. The
  // row in the table changes nothing; the real check is here.
  std::string dup = kPlan;
  // The replaced piece is 19 characters long: 16 for the quoted key, then a colon, a space and the
  // 7.
  dup.replace(dup.find("\"policyRevision\": 7"), 19, "\"policyRevision\": 7, \"policyRevision\": 9");
  EXPECT_EQ(AutoPlanV1::fromMap(boost::json::parse(dup)).policyRevision, 9);
}

// Compares the code and the exact path of the fault. Where a row breaks more than one rule, its
// expected result documents which check runs first.
TEST(AutoPlan, StrictParserReportsFirstFault) {
  using Mutate = std::function<void(value&)>;
  // Builds a mutation that overwrites one top-level key. The key pointer is stored as it is, so it
  // must outlive the table, as string literals do; the value is copied.
  auto set = [](const char* key, value v) -> Mutate {
    return [key, v](value& p) { p.as_object()[key] = v; };
  };
  // Keeps the order of the remaining keys, which a plain erase may change, and some faults are
  // chosen by map order.
  auto drop = [](const char* key) -> Mutate { return [key](value& p) { p.as_object().stable_erase(key); }; };
  std::string longKey(40, 'k');
  struct Case {
    const char* name;
    Mutate mutate;
    const char* code;
    std::string path;
  } cases[] = {
      {"secret key before schema",
       [](value& p) {
         // Two faults at once: the search for secret keys covers the plan before the schema
         // version is looked at, so the token is reported.
         p.as_object()["schemaVersion"] = 2;
         p.as_object()["token"] = "x";
       },
       "secret_key", "token"},
      {"schema 2", set("schemaVersion", 2), "unsupported_schema", "schemaVersion"},
      {"schema absent", drop("schemaVersion"), "unsupported_schema", "schemaVersion"},
      {"schema as text", set("schemaVersion", "1"), "unsupported_schema", "schemaVersion"},
      {"schema as boolean", set("schemaVersion", true), "unsupported_schema", "schemaVersion"},
      {"revision 0", set("policyRevision", 0), "invalid", "policyRevision"},
      {"revision 2^53", set("policyRevision", 9007199254740992LL), "invalid", "policyRevision"},
      {"revision real", set("policyRevision", 7.5), "invalid", "policyRevision"},
      {"revision boolean", set("policyRevision", true), "invalid", "policyRevision"},
      {"revision missing", drop("policyRevision"), "missing", "policyRevision"},
      {"revision null", set("policyRevision", nullptr), "invalid", "policyRevision"},
      {"plan id upper case", set("planId", "0F8FAD5B-D9CB-469F-A165-70867728950E"), "invalid", "planId"},
      {"expiry equals issue", set("expiresAtMs", 1700000000000LL), "invalid", "expiresAtMs"},
      {"expiry one day and 1 ms", set("expiresAtMs", 1700000000000LL + 86400001), "invalid", "expiresAtMs"},
      {"revision text with space", set("directoryRev", "rev 42"), "invalid", "directoryRev"},
      {"deadline over a day", set("deadlineMs", 86400001), "invalid", "deadlineMs"},
      {"deadline below budgets", set("deadlineMs", 44999), "invalid", "deadlineMs"},
      {"uncalibrated null", set("uncalibrated", nullptr), "invalid", "uncalibrated"},
      {"uncalibrated number", set("uncalibrated", 1), "invalid", "uncalibrated"},
      {"stages missing", drop("stages"), "missing", "stages"},
      {"stages empty", set("stages", array{}), "invalid", "stages"},
      {"stages not a list", set("stages", object{}), "invalid", "stages"},
      {"seven stages",
       [](value& p) {
         // The copies also repeat a lane and a stage ID, yet the fault is the list itself: its
         // length is checked before its elements.
         auto& s = p.as_object()["stages"].as_array();
         while (s.size() < 7) s.push_back(s[0]);
       },
       "invalid", "stages"},
      {"stage not a map", [](value& p) { p.as_object()["stages"].as_array()[1] = 5; }, "invalid",
       "stages[1]"},
      {"same lane twice",
       [](value& p) {
         stage(p, 1)["lane"] = "tcp.primary";
         // A TCP lane needs at least one port and the DNS stage had none; without this line the
         // plan would break a second rule.
         target(p, 1, 0)["ports"] = array{443};
       },
       "stage_order", "stages[1].lane"},
      {"lane going back",
       [](value& p) {
         stage(p, 0)["lane"] = "restricted.dns";
         stage(p, 1)["lane"] = "tcp.other_ports";
         // The ports are changed along with the lanes, an empty list for DNS and one port for TCP,
         // so that only the backward step is wrong.
         target(p, 0, 0)["ports"] = array{};
         target(p, 1, 0)["ports"] = array{443};
       },
       "stage_order", "stages[1].lane"},
      {"duplicate stage id", [](value& p) { stage(p, 2)["stageId"] = "s1"; }, "duplicate_stage",
       "stages[2].stageId"},
      {"lane value name", [](value& p) { stage(p, 0)["lane"] = "tcpPrimary"; }, "invalid", "stages[0].lane"},
      {"lane number", [](value& p) { stage(p, 0)["lane"] = 0; }, "invalid", "stages[0].lane"},
      {"budget too large", [](value& p) { stage(p, 0)["budgetMs"] = 3600001; }, "invalid",
       "stages[0].budgetMs"},
      {"profile missing", [](value& p) { stage(p, 1).stable_erase("profile"); }, "missing",
       "stages[1].profile"},
      {"profile not a map", [](value& p) { stage(p, 1)["profile"] = array{}; }, "invalid",
       "stages[1].profile"},
      {"half with one connection",
       [](value& p) {
         profile(p, 0)["count"] = 1;
         profile(p, 0)["half"] = true;
       },
       "invalid", "stages[0].profile.half"},
      {"count 33", [](value& p) { profile(p, 0)["count"] = 33; }, "invalid", "stages[0].profile.count"},
      {"boolean as number", [](value& p) { profile(p, 0)["qos"] = 0; }, "invalid", "stages[0].profile.qos"},
      {"number as boolean", [](value& p) { profile(p, 0)["mtu"] = true; }, "invalid",
       "stages[0].profile.mtu"},
      {"mtu 575", [](value& p) { profile(p, 0)["mtu"] = 575; }, "invalid", "stages[0].profile.mtu"},
      {"mtu 1501", [](value& p) { profile(p, 0)["mtu"] = 1501; }, "invalid", "stages[0].profile.mtu"},
      {"interval 11", [](value& p) { profile(p, 2)["intervalSec"] = 11; }, "invalid",
       "stages[2].profile.intervalSec"},
      {"profile key missing", [](value& p) { profile(p, 0).stable_erase("compression"); }, "missing",
       "stages[0].profile.compression"},
      {"targets empty", [](value& p) { stage(p, 0)["targets"] = array{}; }, "invalid", "stages[0].targets"},
      {"33 targets",
       [](value& p) {
         array t;
         // The IDs differ, so the repeated-target rule is not broken. The CDN stage is used
         // because a server ID alone is a complete target there.
         for (int i = 0; i < 33; ++i) t.push_back(object{{"serverId", "c" + std::to_string(i)}});
         stage(p, 2)["targets"] = t;
       },
       "invalid", "stages[2].targets"},
      {"target not a map", [](value& p) { stage(p, 0)["targets"].as_array()[0] = "srv-1"; }, "invalid",
       "stages[0].targets[0]"},
      {"server id with space", [](value& p) { target(p, 0, 0)["serverId"] = "srv 1"; }, "invalid",
       "stages[0].targets[0].serverId"},
      {"dial missing", [](value& p) { target(p, 0, 0).stable_erase("dial"); }, "missing",
       "stages[0].targets[0].dial"},
      {"dial with trailing dot", [](value& p) { target(p, 0, 0)["dial"] = "vpn1.example.net."; }, "invalid",
       "stages[0].targets[0].dial"},
      {"label ending in hyphen", [](value& p) { target(p, 0, 0)["tlsName"] = "vpn1-.example.net"; },
       "invalid", "stages[0].targets[0].tlsName"},
      {"dial of 254 characters",
       [](value& p) {
         // The last label is one letter longer than in the accepted case: 3 * 63 + 62 + 3 = 254.
         // No label exceeds 63, so only the total length is wrong.
         target(p, 0, 0)["dial"] = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                   std::string(63, 'c') + "." + std::string(62, 'd');
       },
       "invalid", "stages[0].targets[0].dial"},
      {"tcp ports empty", [](value& p) { target(p, 0, 0)["ports"] = array{}; }, "invalid",
       "stages[0].targets[0].ports"},
      {"dns ports given", [](value& p) { target(p, 1, 0)["ports"] = array{53}; }, "invalid",
       "stages[1].targets[0].ports"},
      {"repeated port",
       [](value& p) {
         target(p, 0, 0)["ports"] = array{443, 443};
       },
       "invalid", "stages[0].targets[0].ports"},
      {"port 0", [](value& p) { target(p, 0, 0)["ports"] = array{0}; }, "invalid",
       "stages[0].targets[0].ports"},
      {"port as text", [](value& p) { target(p, 0, 0)["ports"] = array{"443"}; }, "invalid",
       "stages[0].targets[0].ports"},
      {"ports missing", [](value& p) { target(p, 1, 0).stable_erase("ports"); }, "missing",
       "stages[1].targets[0].ports"},
      {"33 ports",
       [](value& p) {
         array ports;
         for (int i = 1; i <= 33; ++i) ports.push_back(i);
         target(p, 0, 0)["ports"] = ports;
       },
       "invalid", "stages[0].targets[0].ports"},
      {"same server and dial twice",
       [](value& p) { stage(p, 0)["targets"].as_array().push_back(target(p, 0, 0)); }, "invalid",
       "stages[0].targets[1].dial"},
      {"cdn target with dial", [](value& p) { target(p, 2, 0)["dial"] = "edge.example.net"; }, "invalid",
       "stages[2].targets[0].dial"},
      {"cdn target twice", [](value& p) { stage(p, 2)["targets"].as_array().push_back(target(p, 2, 0)); },
       "invalid", "stages[2].targets[1].serverId"},
      {"cdn extra keys, first in map order",
       [](value& p) {
         // Inserted against the alphabet: the path must name zeta, the first in map order, and not
         // alpha.
         target(p, 2, 0)["zeta"] = 1;
         target(p, 2, 0)["alpha"] = 2;
       },
       "invalid", "stages[2].targets[0].zeta"},
      {"cdn extra key with hyphen", [](value& p) { target(p, 2, 0)["pass-word"] = "x"; }, "invalid",
       "stages[2].targets[0].pass?word"},
      {"cdn extra key of 40 characters", [&](value& p) { target(p, 2, 0)[longKey] = 1; }, "invalid",
       "stages[2].targets[0]." + std::string(32, 'k')},
      // A non-ASCII letter is one unit, a character outside the BMP two.
      {"cdn extra key not ASCII", [](value& p) { target(p, 2, 0)["a\u00e9b\U0001F600c"] = 1; }, "invalid",
       "stages[2].targets[0].a?b??c"},
      {"cdn extra key cut after 32 units",
       [](value& p) {
         // Cleaning turns each accented letter into one question mark and then keeps 32 units: 20
         // marks and 12 of the 20 x. Counting bytes would go wrong here, because the accented
         // letters alone take 40 bytes in UTF-8.
         std::string key;
         for (int i = 0; i < 20; ++i) key += "\u00e9";
         target(p, 2, 0)[key + std::string(20, 'x')] = 1;
       },
       "invalid", "stages[2].targets[0]." + std::string(20, '?') + std::string(12, 'x')},
      {"capital PASS", [](value& p) { target(p, 1, 0)["PASS"] = "x"; }, "secret_key",
       "stages[1].targets[0].PASS"},
      {"key t in a profile", [](value& p) { profile(p, 0)["t"] = 1; }, "secret_key", "stages[0].profile.t"},
      {"proxyPass in any case",
       [](value& p) {
         p.as_object()["extra"] = object{{"PROXYPASS", 1}};
       },
       "secret_key", "extra.PROXYPASS"},
      {"Password inside a list",
       [](value& p) {
         // The search enters lists as well as maps, and the path shows the index: the map is the
         // second element, so extra[1].
         p.as_object()["extra"] = array{1, object{{"Password", "x"}}};
       },
       "secret_key", "extra[1].Password"},
      {"first secret key in map order",
       [](value& p) {
         // This key goes to the end of the top-level map. The search walks depth first in map
         // order and meets the token inside stages earlier, although it lies deeper.
         p.as_object()["secret"] = 1;
         target(p, 0, 0)["token"] = "x";
       },
       "secret_key", "stages[0].targets[0].token"},
      {"secret key path is cleaned",
       [](value& p) {
         // Characters unfit for a path are replaced in parent keys too, not just in the offending
         // key.
         p.as_object()["a b"] = object{{"token", 1}};
       },
       "secret_key", "a?b.token"},
      {"map at depth 17", [](value& p) { p.as_object()["x"] = nested(16, value(1)); }, "invalid",
       "x" +
           [] {
             // The value of x is at depth 2, so the map at depth 17 is reached after 15 more
             // steps, hence 15 times ".k".
             std::string s;
             for (int i = 0; i < 15; ++i) s += ".k";
             return s;
           }()},
      {"list at depth 17",
       [](value& p) {
         value v = array{1};
         // Together with the innermost list this makes 16 lists, from depth 2 down to 17, so lists
         // count towards the depth just as maps do.
         for (int i = 0; i < 15; ++i) v = array{v};
         p.as_object()["y"] = v;
       },
       "invalid",
       "y" +
           [] {
             std::string s;
             for (int i = 0; i < 15; ++i) s += "[0]";
             return s;
           }()},
      {"secret key after a deep value wins",
       [](value& p) {
         // The value that is too deep comes first, but the search goes on past it, and a secret
         // key found later takes precedence over the depth fault.
         p.as_object()["x"] = nested(20, value(1));
         p.as_object()["pass"] = 1;
       },
       "secret_key", "pass"},
      {"secret key too deep is not seen",
       [](value& p) {
         // The token would lie at depth 18. The search does not go below the limit, so the depth
         // fault is what gets reported.
         p.as_object()["x"] = nested(16, object{{"token", 1}});
       },
       "invalid",
       "x" +
           [] {
             std::string s;
             for (int i = 0; i < 15; ++i) s += ".k";
             return s;
           }()},
  };
  for (auto& c : cases) {
    value p = basePlan();
    c.mutate(p);
    auto fault = faultOf(p);
    // Ends the test at the first case without a fault, since the next lines dereference it.
    ASSERT_TRUE(fault) << c.name;
    EXPECT_EQ(fault->code, c.code) << c.name;
    EXPECT_EQ(fault->path, c.path) << c.name;
  }
}

TEST(AutoPlan, NotAMapAndMessages) {
  for (const char* text : {"[]", "null", "\"plan\"", "1"}) {
    try {
      AutoPlanV1::fromMap(boost::json::parse(text));
      // Reached only if the parser did not throw; without it an accepted text would pass
      // unnoticed.
      ADD_FAILURE() << text;
    } catch (const AutoPlanFormatException& e) {
      EXPECT_EQ(e.code(), "not_a_map");
      // The fault concerns the plan as a whole, so the path is empty and the message is the code
      // without " at ".
      EXPECT_EQ(e.path(), "");
      EXPECT_EQ(e.message(), "not_a_map");
      EXPECT_EQ(e.toString(), "AutoPlanFormatException: not_a_map");
    }
  }
  AutoPlanFormatException e("invalid", "stages[0].targets[1].ports");
  EXPECT_STREQ(e.what(), "invalid at stages[0].targets[1].ports");
  // Code that knows only the standard base class must still be able to handle the exception and
  // get the same text.
  const std::runtime_error& asFormatError = e;
  EXPECT_STREQ(asFormatError.what(), "invalid at stages[0].targets[1].ports");
}

// The lenient reader returns an empty optional where the plan parser throws, but it keeps the same
// rules: a count of 0, or half with one connection, is refused.
TEST(AutoPlan, ProfileTryParseIsLenient) {
  value p = basePlan();
  auto good = AutoStageProfile::tryParse(profile(p, 0));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->count, 4);
  EXPECT_EQ(AutoStageProfile::tryParse(good->toMap()), good);
  for (const char* text : {"[]", "{}", R"({"count":0,"half":false,"udpAccel":false,"qos":false,"mtu":1400,
       "compression":false,"intervalSec":0})",
                           R"({"count":1,"half":true,"udpAccel":false,"qos":false,"mtu":1400,
       "compression":false,"intervalSec":0})"}) {
    EXPECT_FALSE(AutoStageProfile::tryParse(boost::json::parse(text))) << text;
  }
}

TEST(AutoPlan, TextForms) {
  AutoPlanV1 plan = AutoPlanV1::fromMap(basePlan());
  EXPECT_EQ(
      plan.toString(),
      "AutoPlanV1(0f8fad5b-d9cb-469f-a165-70867728950e, policy 7, tcp.primary > restricted.dns > cdn.wss)");
  // Only some settings show up: flags that are off leave no word, as in the third stage below,
  // which prints just count, interval and MTU.
  EXPECT_EQ(plan.stages[0].profile.toString(), "AutoStageProfile(4\u00d7, half, UDP, 1 s, MTU 1400)");
  EXPECT_EQ(plan.stages[0].targets[0].toString(), "AutoTargetV1(srv-1, vpn1.example.net, ports [443, 992])");
  EXPECT_EQ(plan.stages[2].targets[0].toString(), "AutoTargetV1(srv-3)");
  EXPECT_EQ(plan.stages[2].toString(),
            "AutoStageV1(s3, cdn.wss, 10000 ms, AutoStageProfile(2\u00d7, 10 s, MTU 1300), 1 targets)");
}

// The window includes its start and excludes its end, and the tolerance moves both outwards. With
// 60000 ms, a clock 60000 ms before the issue is still accepted and 60001 is not; after the
// expiry, 59000 is accepted and exactly 60000 is stale.
TEST(AutoPlan, StalenessIsTheValidityWindowWidenedByTheTolerance) {
  const AutoPlanV1 plan = AutoPlanV1::fromMap(basePlan());
  // These must match the issue and expiry times in the base plan text.
  const std::int64_t issued = 1700000000000, expires = 1700000600000;
  struct Case {
    std::int64_t now;
    std::int64_t tolerance;
    bool stale;
  };
  const Case cases[] = {
      {issued - 1, 0, true},           {issued, 0, false},
      {expires - 1, 0, false},         {expires, 0, true},
      {issued - 60000, 60000, false},  {issued - 60001, 60000, true},
      {expires + 59000, 60000, false}, {expires + 60000, 60000, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan.isStaleAt(c.now, c.tolerance), c.stale) << c.now - issued << " tolerance " << c.tolerance;
}

TEST(AutoPlan, TcpStagesKeepOnlyTheTwoTcpLanesInOrder) {
  value v = basePlan();
  AutoPlanV1 plan = AutoPlanV1::fromMap(v);
  ASSERT_EQ(plan.tcpStages().size(), 1u);
  EXPECT_EQ(plan.tcpStages()[0].stageId, "s1");
  // Removes the only TCP stage; DNS and CDN remain and neither is selected.
  plan.stages.erase(plan.stages.begin());
  EXPECT_TRUE(plan.tcpStages().empty());
  // Copies the DNS stage and changes its lane. Its port list stays empty, which the parser would
  // refuse for TCP, but the struct is edited directly and the selection goes by lane.
  AutoStageV1 other = plan.stages.front();
  other.stageId = "s0";
  other.lane = AutoLane::tcpOtherPorts;
  plan.stages.insert(plan.stages.begin(), other);
  ASSERT_EQ(plan.tcpStages().size(), 1u);
  EXPECT_EQ(plan.tcpStages()[0].lane, AutoLane::tcpOtherPorts);
}

}  // namespace
}  // namespace qb

/*
 * Tests how the conditions under which evidence was gathered become a text key and a stored map,
 * and how both are read back. The tests start from the shared fixture context, change single
 * fields and compare the resulting key, map or equality. The speed cap is checked alone first,
 * since its id is one element of the context key. Lane keys build on that key: one lane uses it
 * bare, another wraps it as a string, and the rewriting helpers must handle both forms. The route
 * digest that fills one slot of the key is compared with HMAC results from the openssl command, so
 * those cases need that program on the path.
 */
#include "qb_core/optimizer/evidence_context.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <stdexcept>

#include "qb_core/testing/evidence_fixtures.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
namespace fx = evidence_fixtures;

// Returns a new map on each call, so a case can overwrite or erase fields without affecting the
// next one.
object ctxTestMap() { return fx::context().toMap(); }

TEST(EvidenceContext, KeyIsTheElevenElementArray) {
  EvidenceContext c = fx::context();
  c.proxy = true;
  // This is 2^53 - 1, the largest revision the reading test below leaves acceptable: one more is
  // refused there. It must appear in the key as a plain integer, not in exponent form.
  c.policyRevision = 9007199254740991;
  const std::string key = c.key();
  EXPECT_EQ(key,
            std::string(R"(["v1","0123456789abcdef0123456789abcdef","aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)") +
                R"("wifi",true,"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","helper","dp-3",9007199254740991,)" +
                R"("00112233aabbccdd:50000000:?","upTo8"])");
  // Parsing the key back ties the index constants to the layout: counting from 0, the route digest
  // is element 5 and the CPU class element 10. Inserting an element would shift them and break the
  // helpers that edit keys by position.
  array parts = boost::json::parse(key).as_array();
  ASSERT_EQ(parts.size(), 11u);
  EXPECT_EQ(parts[kKeyRouteDigestAt], fx::kRoute);
  EXPECT_EQ(parts[kKeyCpuClassAt], "upTo8");
  EXPECT_EQ(c.toString(), "EvidenceContext(" + key + ")");
  // Characters a JSON string must escape are escaped, others kept.
  c.engineVersion = "v\"2\u00e9";
  EXPECT_NE(c.key().find(R"("v\"2)"
                         "\u00e9"
                         R"(")"),
            std::string::npos)
      << c.key();
}

// Equality and hash must follow the key. The build, the metered flag and the twin digests are not
// among its eleven elements, so changing them leaves two contexts equal, and equal contexts need
// equal hashes to work in hashed containers.
TEST(EvidenceContext, EqualityIgnoresWhatTheKeyLeavesOut) {
  EvidenceContext a = fx::context();
  EvidenceContext b = a;
  b.engineBuild = "102";
  b.metered = true;
  b.twinRouteDigests = {"cccccccccccccccccccccccccccccccc"};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  // The fixture has proxy false, so this changes element 4 of the key and equality must end.
  b.proxy = true;
  EXPECT_NE(a, b);
}

TEST(EvidenceContext, MapRoundTripsWithOptionalFields) {
  EvidenceContext c = fx::context();
  c.engineBuild = "102";
  c.metered = false;
  c.twinRouteDigests = {"cccccccccccccccccccccccccccccccc"};
  object m = c.toMap();
  std::vector<std::string> keys;
  for (const auto& kv : m) keys.emplace_back(kv.key());
  // The order matters here as well as the names, because a Boost.JSON object iterates in insertion
  // order. The twin digests are set above but not written, which is why they come back empty after
  // reading.
  EXPECT_EQ(keys, (std::vector<std::string>{"accountScope", "networkDigest", "transport", "proxy",
                                            "routeDigest", "engineId", "engineVersion", "policyRevision",
                                            "cap", "cpuClass", "engineBuild", "metered"}));
  // Going through text and not just the object also proves that the values survive serialising, as
  // they must when stored.
  auto back = EvidenceContext::fromMap(boost::json::parse(json::write(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key(), c.key());
  EXPECT_EQ(back->engineBuild, "102");
  EXPECT_EQ(back->metered, false);
  EXPECT_TRUE(back->twinRouteDigests.empty());
  // Without the optional fields nothing extra is written.
  EXPECT_FALSE(fx::context().toMap().contains("engineBuild"));
  EXPECT_FALSE(fx::context().toMap().contains("metered"));
}

TEST(EvidenceContext, ReadingRefusesEachBrokenRequiredField) {
  struct Case {
    const char* key;
    value bad;
  };
  // Each entry breaks one field of an otherwise valid map. The revision bounds are tried at 0 and
  // at 2^53, and the names at 65 characters. The cap entry has a limit but no revision, which
  // shows that a cap that does not read makes the whole context unreadable.
  const Case cases[] = {
      {"accountScope", "0123456789ABCDEF0123456789abcdef"},
      {"networkDigest", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {"networkDigest", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"routeDigest", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
      {"transport", "satellite"},
      {"proxy", "false"},
      {"engineId", "help er"},
      {"engineId", value(std::string(65, 'h'))},
      {"engineVersion", ""},
      {"engineVersion", value(std::string(65, 'v'))},
      {"policyRevision", 0},
      {"policyRevision", 1.5},
      {"policyRevision", 9007199254740992},
      {"cpuClass", "upTo16"},
      {"cap", object{{"download", object{{"state", "limited"}, {"bps", 5}}},
                     {"upload", object{{"state", "unknown"}}}}},
  };
  // The unchanged map has to read first, otherwise the refusals in the loop would prove nothing
  // about the field being broken.
  ASSERT_TRUE(EvidenceContext::fromMap(ctxTestMap()));
  for (const auto& c : cases) {
    object m = ctxTestMap();
    m[c.key] = c.bad;
    EXPECT_FALSE(EvidenceContext::fromMap(m)) << c.key << " = " << json::write(c.bad);
    m.erase(c.key);
    EXPECT_FALSE(EvidenceContext::fromMap(m)) << "missing " << c.key;
  }
  EXPECT_FALSE(EvidenceContext::fromMap(value(array{})));
  // A whole double is a whole number.
  object m = ctxTestMap();
  m["policyRevision"] = 3.0;
  ASSERT_TRUE(EvidenceContext::fromMap(m));
  EXPECT_EQ(EvidenceContext::fromMap(m)->policyRevision, 3);
}

// Unlike a required field, a bad optional one does not cost the whole context: it is dropped and
// the rest still reads. The build must be text of 1 to 64 characters, so the number 102 is dropped
// although the text "102" is kept above.
TEST(EvidenceContext, BadOptionalFieldsReadAsAbsent) {
  for (value bad : {value(""), value(std::string(65, 'b')), value(102), value(nullptr)}) {
    object m = ctxTestMap();
    m["engineBuild"] = bad;
    m["metered"] = "yes";
    auto c = EvidenceContext::fromMap(m);
    ASSERT_TRUE(c) << json::write(bad);
    EXPECT_FALSE(c->engineBuild);
    EXPECT_FALSE(c->metered);
  }
}

TEST(EvidenceCap, StoredSidesAndRevisions) {
  struct Case {
    const char* text;
    std::optional<std::string> id;  // none: the cap does not read
  };
  // The id is revision, download and upload joined by colons, with ? for an unknown side; with no
  // revision it shrinks to a single ?. Rates go up to 4294967295 (2^32 - 1), also when written as
  // a whole double, and one more is refused. A revision may be left out, but a null one is
  // refused.
  const Case cases[] = {
      {R"({"download":{"state":"unknown"},"upload":{"state":"unknown"}})", "?"},
      {R"({"revision":"00112233aabbccdd","download":{"state":"limited","bps":50000000},"upload":{"state":"unknown"}})",
       "00112233aabbccdd:50000000:?"},
      {R"({"revision":"00112233aabbccdd","download":{"state":"limited","bps":4294967295.0},"upload":{"state":"limited","bps":1}})",
       "00112233aabbccdd:4294967295:1"},
      {R"({"revision":"00112233aabbccdd","download":{"state":"unknown"},"upload":{"state":"unknown"}})",
       "00112233aabbccdd:?:?"},
      // A limit needs a revision.
      {R"({"download":{"state":"limited","bps":50000000},"upload":{"state":"unknown"}})", std::nullopt},
      // A side that claims a limit without a valid rate, or a rate without a limit.
      {R"({"download":{"state":"unknown","bps":5},"upload":{"state":"unknown"}})", std::nullopt},
      {R"({"download":{"state":"limited"},"upload":{"state":"unknown"}})", std::nullopt},
      {R"({"revision":"00112233aabbccdd","download":{"state":"limited","bps":4294967296},"upload":{"state":"unknown"}})",
       std::nullopt},
      {R"({"download":{"state":"capped"},"upload":{"state":"unknown"}})", std::nullopt},
      {R"({"download":{},"upload":{"state":"unknown"}})", std::nullopt},
      {R"({"upload":{"state":"unknown"}})", std::nullopt},
      {R"({"revision":"00112233AABBCCDD","download":{"state":"unknown"},"upload":{"state":"unknown"}})",
       std::nullopt},
      {R"({"revision":"0011","download":{"state":"unknown"},"upload":{"state":"unknown"}})", std::nullopt},
      {R"({"revision":null,"download":{"state":"unknown"},"upload":{"state":"unknown"}})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cap = EvidenceCap::tryParse(boost::json::parse(c.text));
    // Stops the test on a mismatch, so the dereference of the expected id below is reached only
    // when both sides have a value.
    ASSERT_EQ(cap.has_value(), c.id.has_value()) << c.text;
    if (!cap) continue;
    EXPECT_EQ(cap->id(), *c.id) << c.text;
    // Writing a cap and reading it again must give an equal cap, including the case with a
    // revision but no limits.
    EXPECT_EQ(EvidenceCap::tryParse(cap->toMap()), cap) << c.text;
  }
  EXPECT_EQ(EvidenceCap::unknownCap().toString(), "EvidenceCap(?)");
  EXPECT_EQ(json::write(EvidenceCap::unknownCap().toMap()),
            R"({"download":{"state":"unknown"},"upload":{"state":"unknown"}})");
}

// Both the source and the revision are needed. If either is missing, the 20,000,000 download limit
// is dropped too and the id is just ?, in line with the rule that a limit cannot stand without a
// revision.
TEST(EvidenceCap, FromSnapshotNeedsARadreplyRevision) {
  SpeedPolicySnapshot s;
  s.revision = fx::kCapRevision;
  s.source = SpeedPolicySource::radreply;
  s.download = DirectionalLimit::limitedTo(20'000'000);
  EXPECT_EQ(EvidenceCap::fromSnapshot(s).id(), "00112233aabbccdd:20000000:?");
  EXPECT_EQ(EvidenceCap::fromSnapshot(std::nullopt), EvidenceCap::unknownCap());
  SpeedPolicySnapshot other = s;
  other.source = SpeedPolicySource::unavailable;
  EXPECT_EQ(EvidenceCap::fromSnapshot(other).id(), "?");
  other = s;
  other.revision.reset();
  EXPECT_EQ(EvidenceCap::fromSnapshot(other).id(), "?");
}

// The steps build on each other. With no flag set, wifi counts as unmetered and cellular as
// metered; once the flag is set it wins both ways, so cellular can be unmetered and ethernet
// metered.
TEST(EvidenceContext, MeteredFallsBackToTheTransport) {
  EvidenceContext c = fx::context();
  EXPECT_FALSE(c.isMetered());
  c.transport = Transport::cellular;
  EXPECT_TRUE(c.isMetered());
  c.metered = false;
  EXPECT_FALSE(c.isMetered());
  c.transport = Transport::ethernet;
  c.metered = true;
  EXPECT_TRUE(c.isMetered());
}

TEST(EvidenceContext, SessionIdsAndScopes) {
  AutoObservation o = fx::observation(7, 3, "ep-1");
  // The observation and its intent share the "ep-1" prefix but carry their own numbers, 7 and 3,
  // so their session ids differ.
  EXPECT_EQ(evidenceSessionId(o), "ep-1:7");
  EXPECT_EQ(evidenceSessionId(*o.intent), "ep-1:3");
  EXPECT_TRUE(isAccountScope(value(fx::kScope)));
  // An account scope is exactly 32 lowercase hex digits. The texts fail by one missing digit, by a
  // final g and by upper case; values that are not strings are refused without an error.
  for (value bad : {value("0123456789abcdef0123456789abcde"), value("0123456789abcdef0123456789abcdeg"),
                    value(std::string(32, 'A')), value(12), value(nullptr)})
    EXPECT_FALSE(isAccountScope(bad)) << json::write(bad);
}

TEST(LaneKeys, LaneWrapperAndNetworkKey) {
  EvidenceContext c = fx::context();
  // The primary TCP lane uses the context key unchanged, so code that takes a lane key must accept
  // a bare eleven-element array as well as the three-element wrapper.
  EXPECT_EQ(autoLaneContextKey(c, AutoLane::tcpPrimary), c.key());
  const std::string laneKey = autoLaneContextKey(c, AutoLane::restrictedDns);
  array outer = boost::json::parse(laneKey).as_array();
  ASSERT_EQ(outer.size(), 3u);
  EXPECT_EQ(outer[0], "lane-v1");
  EXPECT_EQ(outer[1].as_string(), wireName(AutoLane::restrictedDns));
  // The inner key is a string inside the wrapper, not a nested array, so reading it takes a second
  // parse.
  ASSERT_TRUE(outer[2].is_string());
  EXPECT_EQ(outer[2].as_string(), c.key());
  EXPECT_EQ(boost::json::parse(outer[2].as_string()).as_array().size(), 11u);

  // All routes of one network and lane share a network key.
  EvidenceContext other = c.withRouteDigest("cccccccccccccccccccccccccccccccc");
  // The network key is the lane key with the route digest replaced by "*". Two contexts that
  // differ only in their route therefore give the same network key, while the lane stays part of
  // it.
  auto net = autoLaneNetworkKey(laneKey);
  ASSERT_TRUE(net);
  EXPECT_EQ(net, autoLaneNetworkKey(autoLaneContextKey(other, AutoLane::restrictedDns)));
  array netOuter = boost::json::parse(*net).as_array();
  EXPECT_EQ(netOuter[1].as_string(), wireName(AutoLane::restrictedDns));
  EXPECT_EQ(boost::json::parse(netOuter[2].as_string()).as_array()[kKeyRouteDigestAt], "*");
  EXPECT_EQ(boost::json::parse(*autoLaneNetworkKey(c.key())).as_array()[kKeyRouteDigestAt], "*");
}

TEST(LaneKeys, RewritesMatchTheContextRewrites) {
  EvidenceContext c = fx::context();
  // The class must start as unknown, because the rewrite only fills in a missing class. Editing
  // the key text must then give the same result as changing the context and building the key
  // again, for each lane.
  c.cpuClass = CpuCapacityClass::unknown;
  for (AutoLane lane : kAutoLanes) {
    const std::string key = autoLaneContextKey(c, lane);
    EXPECT_EQ(autoKeyWithCpuClass(key, CpuCapacityClass::above8),
              autoLaneContextKey(c.withCpuClass(CpuCapacityClass::above8), lane));
    const std::string to = "dddddddddddddddddddddddddddddddd";
    EXPECT_EQ(autoKeyWithRouteDigest(key, fx::kRoute, to), autoLaneContextKey(c.withRouteDigest(to), lane));
  }
  const std::string key = c.key();
  // Nothing to rewrite.
  EXPECT_FALSE(autoKeyWithCpuClass(key, CpuCapacityClass::unknown));
  // The fixture's class is already upTo8, and a known class is not replaced by another.
  EXPECT_FALSE(autoKeyWithCpuClass(fx::context().key(), CpuCapacityClass::upTo2));
  EXPECT_FALSE(autoKeyWithRouteDigest(key, fx::kRoute, fx::kRoute));
  // The digest to replace is not the one in this key, so there is no match and no new key.
  EXPECT_FALSE(autoKeyWithRouteDigest(key, "cccccccccccccccccccccccccccccccc", fx::kRoute));
}

TEST(LaneKeys, UnreadableKeysGiveNone) {
  const std::string inner = fx::context().key();
  // Has the right eleven elements and an unknown CPU class, so neither its length nor a class
  // already set explains the refusal.
  const std::string elevenNotV1 = R"(["v2",1,2,3,4,5,6,7,8,9,"unknown"])";
  // Covers both layers: text that is not JSON or is cut short, the wrong type or length, and
  // wrappers with a missing part, a lane that is not text, an inner key stored as an array, an
  // unreadable inner key or another version mark. All four helpers must return nothing for them.
  const std::string cases[] = {
      "",
      "not json",
      inner.substr(0, inner.size() - 1),
      R"({"v1":1})",
      R"(["v1",1,2,3,4,5,6,7,8,9])",
      elevenNotV1,
      json::write(array{"lane-v1", "dns.tunnel"}),
      json::write(array{"lane-v1", 5, inner}),
      json::write(array{"lane-v1", "dns.tunnel", boost::json::parse(inner)}),
      json::write(array{"lane-v1", "dns.tunnel", elevenNotV1}),
      json::write(array{"lane-v2", "dns.tunnel", inner}),
  };
  for (const auto& k : cases) {
    EXPECT_FALSE(optimizer_detail::laneKeyParts(k)) << k;
    EXPECT_FALSE(autoLaneNetworkKey(k)) << k;
    EXPECT_FALSE(autoKeyWithCpuClass(k, CpuCapacityClass::upTo1)) << k;
    EXPECT_FALSE(autoKeyWithRouteDigest(k, fx::kRoute, "x")) << k;
  }
  auto parts = optimizer_detail::laneKeyParts(json::write(array{"lane-v1", "any", inner}));
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->lane, "any");
  // Joining the parts again gives the original text, so splitting a key loses nothing.
  EXPECT_EQ(optimizer_detail::laneKeyOf(parts->parts, parts->lane),
            json::write(array{"lane-v1", "any", inner}));
}

// Counts up from the first value: 16 bytes from 0xf0 end exactly at 0xff. A longer run would wrap
// round to 0.
std::vector<std::uint8_t> routeSecretBytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> s(n);
  std::iota(s.begin(), s.end(), first);
  return s;
}

// HMAC-SHA-256 of the file by the openssl command, in hex.
std::string opensslRouteHmac(const std::vector<std::uint8_t>& key, const std::string& message) {
  testing::TempDir dir("qb-route-digest");
  const std::string in = dir.path() + "/message";
  const std::string out = dir.path() + "/digest";
  // The temporary stream is closed at the end of this statement, so the message is completely on
  // disk before openssl reads it. Binary mode keeps the bytes unchanged.
  std::ofstream(in, std::ios::binary).write(message.data(), static_cast<std::streamsize>(message.size()));
  std::string hex;
  for (auto b : key) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  const std::string cmd =
      "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex + " -r '" + in + "' > '" + out + "' 2>/dev/null";
  // An empty result stands for a failed command; the caller's check for 64 digits turns it into a
  // clear message.
  if (std::system(cmd.c_str()) != 0) return "";
  std::string line;
  std::getline(std::ifstream(out), line);
  // With -r the digest comes first, then a space and the file name, so the text before the first
  // space is the hex.
  return line.substr(0, line.find(' '));
}

TEST(EvidenceRouteDigest, MatchesOpensslOverLabelZeroAndText) {
  const auto secret = routeSecretBytes(16, 0xf0);  // bytes up to 255
  struct Case {
    const char* server;
    const char* route;
    const char* proxy;
  };
  for (const Case& c : {Case{"srv-1", "", ""}, Case{"srv-1", "directName", "proxy.example:3128"},
                        Case{"s\u00e9rv\"2", "relay", ""}}) {
    // Writing the three texts as a JSON array keeps their borders: moving a character from one to
    // the next gives a different message. The last case has a quote and a non-ASCII letter to
    // exercise the escaping.
    const std::string text = json::write(array{c.server, c.route, c.proxy});
    std::string message = "quillbarrow/evidenceRoute/v1";
    // Added on its own because appending a C string stops at its zero byte.
    message.push_back('\0');
    message += text;
    const std::string expected = opensslRouteHmac(secret, message);
    ASSERT_EQ(expected.size(), 64u) << "openssl did not answer";
    const std::string digest = evidenceRouteDigest(secret, c.server, c.route, c.proxy);
    // The digest is the first 32 of 64 hex digits, that is 16 of the 32 HMAC bytes.
    EXPECT_EQ(digest, expected.substr(0, 32)) << text;
    // Only the text is passed here, so keyedDigest itself must put the label and the zero byte in
    // front.
    EXPECT_EQ(optimizer_detail::keyedDigest(secret, text), digest);
  }
  // Defaults are empty texts; different inputs differ.
  EXPECT_EQ(evidenceRouteDigest(secret, "srv-1"), evidenceRouteDigest(secret, "srv-1", "", ""));
  EXPECT_NE(evidenceRouteDigest(secret, "srv-1", "directIp"),
            evidenceRouteDigest(secret, "srv-1", "directName"));
}

TEST(EvidenceRouteDigest, RefusesAShortSecret) {
  const auto secret = routeSecretBytes(15, 0);
  // Caught by hand because the message is checked too. Together with the 16-byte call below, this
  // fixes the limit as inclusive: 15 bytes throw, 16 are accepted.
  try {
    evidenceRouteDigest(secret, "srv-1");
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "installSecret must be at least 16 bytes");
  }
  const std::string digest = evidenceRouteDigest(routeSecretBytes(16, 0), "srv-1");
  EXPECT_EQ(digest.size(), 32u);
  // A digest has the same form as an account scope, so this check also proves it is lowercase hex.
  EXPECT_TRUE(isAccountScope(digest));
}

}  // namespace
}  // namespace qb

/*
 * Pins down what answerEvidenceDigest returns for evidenceDigests and networkDigest, and the exact
 * error text for unusable parameters. Cases pass JSON parameters to that one function with a fixed
 * 32-byte secret, so the digests are repeatable. Refusals are folded into a "code: message"
 * string, which lets a table compare accepted and refused input in the same way. Accepted input is
 * then checked against keyedDigest computed directly over the expected text.
 */
#include "helper/ipc/server/digest_answers.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "helper/client/ipc_error.hpp"
#include "qb_core/auto/keyed_digest.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;

const std::vector<std::uint8_t> kSecret(32, 0x42);

// An accepted call yields "<answered>", so a table can expect success next to failures. An
// exception of another type than IpcError is not turned into text and fails the test.
std::string fault(const std::string& method, const std::string& params) {
  try {
    answerEvidenceDigest(method, bj::parse(params).as_object(), kSecret);
  } catch (const IpcError& e) {
    return e.code() + ": " + e.message();
  }
  return "<answered>";
}

// A refusal is not caught here, so a call with bad parameters ends the test with the exception.
std::string route(const std::string& params, const std::vector<std::uint8_t>& secret = kSecret) {
  return std::string(answerEvidenceDigest("evidenceDigests", bj::parse(params).as_object(), secret)
                         .at("routeDigest")
                         .as_string());
}

TEST(DigestAnswers, RouteDigestIsTheKeyedDigestOfTheTriple) {
  const std::string d = route(R"({"serverId":"buc-1","route":"tcp.primary","proxy":"proxy.lan:3128"})");
  // The digested text is a compact JSON array in the order serverId, route, proxy. Another order
  // or added spaces would give a different digest.
  EXPECT_EQ(d, keyedDigest(kSecret, kEvidenceRouteLabel, R"(["buc-1","tcp.primary","proxy.lan:3128"])"));
  EXPECT_EQ(d.size(), 32u);
  // A missing, an empty and a null route or proxy must all give the same digest.
  EXPECT_EQ(route(R"({"serverId":"buc-1"})"), route(R"({"serverId":"buc-1","route":"","proxy":""})"));
  EXPECT_EQ(route(R"({"serverId":"buc-1","route":null,"proxy":null})"), route(R"({"serverId":"buc-1"})"));
  EXPECT_EQ(route(R"({"serverId":"buc-1","proxy":"[2001:db8::1]:8080"})").size(), 32u);
  std::vector<std::uint8_t> other(32, 0x43);
  EXPECT_NE(route(R"({"serverId":"buc-1"})", other), route(R"({"serverId":"buc-1"})"));
}

TEST(DigestAnswers, ParameterFaults) {
  const std::string server = "bad_request: serverId must be 1..64 characters of A-Z a-z 0-9 _ . -";
  const std::string routeFault = "bad_request: route must be empty or a name of 1..32 characters";
  const std::string creds = "bad_request: proxy must be host:port, without credentials";
  struct Case {
    std::string params, message;
  };
  // Several cases sit one step past a limit: 65 characters for serverId, 33 for route, port 65536.
  // A proxy that is no string or is far too long gets the shorter message. The last case has a bad
  // route and a bad proxy and expects the route's message, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {R"({})", server},
      {R"({"serverId":""})", server},
      {R"({"serverId":"a b"})", server},
      {R"({"serverId":")" + std::string(65, 'a') + R"("})", server},
      {R"({"serverId":"s","route":"a/b"})", routeFault},
      {R"({"serverId":"s","route":")" + std::string(33, 'r') + R"("})", routeFault},
      {R"({"serverId":"s","route":5})", routeFault},
      {R"({"serverId":"s","proxy":5})", "bad_request: proxy must be host:port"},
      {R"({"serverId":"s","proxy":")" + std::string(260, 'p') + R"(:80"})",
       "bad_request: proxy must be host:port"},
      {R"({"serverId":"s","proxy":"user:pw@proxy.lan:3128"})", creds},
      {R"({"serverId":"s","proxy":"proxy.lan:0"})", creds},
      {R"({"serverId":"s","proxy":"proxy.lan:65536"})", creds},
      {R"({"serverId":"s","proxy":"proxy.lan"})", creds},
      {R"({"serverId":"s","proxy":"-proxy:80"})", creds},
      {R"({"serverId":"s","route":"a/b","proxy":"x"})", routeFault},
  };
  for (const auto& c : cases) EXPECT_EQ(fault("evidenceDigests", c.params), c.message) << c.params;
  EXPECT_EQ(fault("otherDigest", "{}"), "unknown_method: unknown method otherDigest");
}

TEST(DigestAnswers, NetworkFingerprints) {
  const std::string notId = "bad_request: fingerprint is not a network id";
  const std::string prefix = "bad_request: fingerprint has an unusable prefix";
  struct Case {
    std::string fingerprint, message;
  };
  const std::vector<Case> cases = {
      {"wifi|?|direct", "<answered>"},
      {"cellular|203.0.113.0/24|proxy", "<answered>"},
      {"ethernet|2001:db8:ab::/48|direct", "<answered>"},
      {"wifi|2001:DB8:ab::/48|direct", prefix},
      {"wifi|10.1.300.0/24|direct", prefix},
      {"wifi|10.1.3.1/24|direct", prefix},
      {"wifi||direct", prefix},
      {"wifi|?|direct|x", notId},
      {"wifi|?", notId},
      {"wifi|" + std::string(60, '?') + "|direct", notId},
      {"bluetooth|?|direct", "bad_request: fingerprint has an unknown transport"},
      {"wifi|?|vpn", "bad_request: fingerprint must end in proxy or direct"},
  };
  for (const auto& c : cases) {
    bj::object params;
    params["fingerprint"] = c.fingerprint;
    EXPECT_EQ(fault("networkDigest", bj::serialize(params)), c.message) << c.fingerprint;
  }
  EXPECT_EQ(fault("networkDigest", R"({"fingerprint":7})"), notId);

  bj::object params;
  params["fingerprint"] = "cellular|203.0.113.0/24|proxy";
  auto answer = answerEvidenceDigest("networkDigest", params, kSecret);
  // The fingerprint text is digested exactly as it was sent.
  EXPECT_EQ(answer.at("networkDigest").as_string(),
            keyedDigest(kSecret, kEvidenceNetworkLabel, "cellular|203.0.113.0/24|proxy"));
}

}  // namespace
}  // namespace qb::helper

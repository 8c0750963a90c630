#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>

#include "qb_core/net/http_client.hpp"
#include "qb_core/testing/https_stand_in.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// "sha256/" + base64 of the certificate's SubjectPublicKeyInfo digest, as
// the openssl program computes it.
std::string pinOfCertificate(const std::string& certFile) {
  const std::string command =
      "openssl x509 -in " + certFile +
      " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary |"
      " openssl base64 -A";
  // The -A option writes base64 as one line with no newline, so the output needs no trimming.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return "sha256/" + out;
}

TEST(HttpPinnedKey, AnUntrustedCertificatePassesOnlyWithItsPinnedKey) {
  boost::asio::io_context io;
  qb::testing::TestCa ca;  // not among the client's roots
  qb::testing::HttpsStandIn point(io, ca, [](const qb::testing::CapturedRequest&) {
    return std::optional(qb::testing::HttpsStandIn::answer(200, "OK", "{}"));
  });
  const std::string pin = pinOfCertificate(ca.serverCertFile());
  // 7 characters of prefix and 44 of base64 for a 32-byte digest; were popen to fail, only the 7
  // would be there.
  ASSERT_EQ(pin.size(), 7u + 44u);

  const struct {
    const char* label;
    std::vector<std::string> pins;
    bool passes;
  } cases[] = {
      {"no pin", {}, false},
      {"wrong pin", {"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}, false},
      {"its pin among others", {"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", pin}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HttpClient client(io.get_executor());
    HttpRequest r;
    r.url = point.origin() + "/empty";
    r.pinnedKeys = c.pins;
    // Both start empty and each outcome sets just one, so the wrong outcome compares unequal
    // instead of passing.
    std::optional<int> status;
    std::optional<bool> refused;
    try {
      status = qb::testing::runFor(io, client.send(r, 5s), 10s).status;
    } catch (const TlsException& e) {
      refused = e.certificateRefused();
    }
    if (c.passes) {
      EXPECT_EQ(status, 200);
    } else {
      EXPECT_EQ(refused, true);
    }
  }
  // Only the pinned exchange reached the point.
  EXPECT_EQ(point.requests().size(), 1u);
}

}  // namespace
}  // namespace qb

/*
 * Compares strings going in with strings coming out for two log functions. scrubLogText swaps host
 * names for address tags and masks mail addresses, IP addresses and registered values;
 * appLogForDist keeps some entries of a log and drops others. Expected tags are computed with
 * qbAddrTag, so these tests do not depend on what a tag looks like. Registered secrets and names
 * are not passed to scrubLogText, so a registration has to come before the call that should mask
 * it.
 */
#include "app/log/log_scrub.hpp"

#include <gtest/gtest.h>

#include "app/log/app_log_file.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::app {
namespace {

TEST(ScrubLogText, UrlsKeepSchemeAndPathAndLoseTheirUserInformation) {
  const std::string tag = qbAddrTag("vpn.example.com");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"GET https://alice@vpn.example.com/api/v1?x=1 failed", "GET https://" + tag + "/api/v1?x=1 failed"},
      {"http://user:pw@vpn.example.com/p", "http://" + tag + "/p"},
      {"wss://a@b:c@vpn.example.com:443/p", "wss://" + tag + ":443/p"},
      {"HTTPS://VPN.example.com/", "HTTPS://" + qbAddrTag("VPN.example.com") + "/"},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubLogText(c.in), c.out) << c.in;
}

TEST(ScrubLogText, NamesAfterHostKeysBecomeTags) {
  const std::string tag = qbAddrTag("edge.example.org");
  EXPECT_EQ(scrubLogText("connect host=edge.example.org"), "connect host=" + tag);
  EXPECT_EQ(scrubLogText("hostname: edge.example.org up"), "hostname: " + tag + " up");
  EXPECT_EQ(scrubLogText("address = edge.example.org"), "address = " + tag);
  // The key's case counts, and a name without a dotted suffix stays.
  EXPECT_EQ(scrubLogText("HOST=edge.example.org"), "HOST=edge.example.org");
  EXPECT_EQ(scrubLogText("host=localhost"), "host=localhost");
}

TEST(ScrubLogText, TheSupportPatternsAndRegisteredSecretsAreMasked) {
  std::string out = scrubLogText("mail bob@example.com from 10.1.2.3");
  EXPECT_EQ(out.find("bob@example.com"), std::string::npos) << out;
  EXPECT_EQ(out.find("10.1.2.3"), std::string::npos) << out;
  registerLogSecret("s3cret-token-42");
  out = scrubLogText("auth failed for s3cret-token-42");
  EXPECT_EQ(out.find("s3cret-token-42"), std::string::npos) << out;
  registerLogName("carolina");
  out = scrubLogText("user carolina signed in");
  EXPECT_EQ(out.find("carolina"), std::string::npos) << out;
}

TEST(ScrubLogText, AnyBytesAreScrubbedWithoutThrowing) {
  // None of this is valid UTF-8: 0xff and 0xfe never occur in it, 0x80 is a continuation byte
  // without a lead, and 0xc3 opens a two-byte sequence that the text ends before completing.
  std::string bytes = "http://\xff\xfe@host\x01.example.com/\x80 host=\xc3";
  EXPECT_NO_THROW(scrubLogText(bytes));
  EXPECT_EQ(scrubLogText(""), "");
}

TEST(AppLogForDist, KeepsUntaggedAndWebsiteEntriesWithTheirContinuations) {
  // CRLF, LF and a lone CR each end a line here, and the result uses LF throughout. A line before
  // the first timestamp is kept, the dist=store entry goes together with its continuation, and the
  // stray 0xff comes out as U+FFFD, the bytes EF BF BD.
  std::string log =
      "orphan line\r\n"
      "2026-01-01T00:00:00.000Z mine\n"
      "  stack of mine\n"
      "2026-01-01T00:00:01.000Z dist=store other\n"
      "  stack of other\r"
      "2026-01-01T00:00:02.000Z dist=website web\n"
      "bad \xff byte\n";
  EXPECT_EQ(appLogForDist(log),
            "orphan line\n"
            "2026-01-01T00:00:00.000Z mine\n"
            "  stack of mine\n"
            "2026-01-01T00:00:02.000Z dist=website web\n"
            "bad \xEF\xBF\xBD byte\n");
  EXPECT_EQ(appLogForDist(""), "");
}

}  // namespace
}  // namespace qb::app

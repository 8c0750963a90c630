#include <gtest/gtest.h>

#include <string>

#include "qb_core/util/redactor.hpp"

namespace qb {
namespace {

// A one-space or one-letter password must not mask the log's own words; it
// stays masked where it stands as a switch value.
TEST(RedactorSessions, ShortSecretsAreMaskedOnlyAsSwitchValues) {
  Redactor r;
  r.add(" ");
  r.add("e");
  r.add("12345");  // one under the minimum
  r.add("123456");
  EXPECT_EQ(r.redact("connect requested: tester@example"), "connect requested: tester@example");
  EXPECT_EQ(r.redact("Error occurred. (Error code: 36) 12345"), "Error occurred. (Error code: 36) 12345");
  EXPECT_EQ(r.redact("AccountPasswordSet QB /PASSWORD:e /TYPE:standard"),
            "AccountPasswordSet QB /PASSWORD:******** /TYPE:standard");
  EXPECT_EQ(r.redact("pin 123456 end"), "pin ******** end");
}

TEST(RedactorSessions, OnlyTheCurrentAndPreviousSessionsSecretsMask) {
  Redactor r;
  r.add("first-secret");
  r.addName("first-user");
  r.beginSession();
  r.add("second-secret");
  // The previous session's secrets still mask: its teardown may log them.
  EXPECT_EQ(r.redactForLog("first-secret second-secret first-user"), "******** ******** ********");
  r.beginSession();
  r.add("third-secret");
  EXPECT_EQ(r.redactForLog("first-secret second-secret third-secret first-user"),
            "first-secret ******** ******** first-user");
  // A name of an older session is no longer a sensitive switch value either.
  EXPECT_EQ(r.redact("/HUB:first-user"), "/HUB:first-user");
  // A new session keeps the one just ended masked.
  r.beginSession();
  EXPECT_EQ(r.redact("third-secret"), "********");
}

TEST(RedactorSessions, OneSessionKeepsABoundedNumberOfSecrets) {
  Redactor r;
  const std::size_t extra = 5;
  for (std::size_t i = 0; i < Redactor::kMaxPerSession + extra; ++i) r.add("secret-" + std::to_string(i));
  for (std::size_t i = 0; i < Redactor::kMaxPerSession + extra; ++i) {
    const std::string secret = "secret-" + std::to_string(i);
    const bool kept = i >= extra;
    EXPECT_EQ(r.redact(secret + "!"), kept ? std::string(Redactor::kMask) + "!" : secret + "!") << i;
  }
}

}  // namespace
}  // namespace qb

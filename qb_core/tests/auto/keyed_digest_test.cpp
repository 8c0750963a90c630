/*
 * Pins the output of keyedDigest and of accountScope, which is built on it. Fixed reference
 * digests guard the exact bytes that are hashed, so a change to a label, the separator or the
 * output length shows up here. accountScope first tidies the name and then digests it under its
 * own label. Both refuse a short secret by throwing std::invalid_argument.
 */
#include "qb_core/auto/keyed_digest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace qb {
namespace {

// Fills the secret with consecutive bytes: secretOf(32, 7) holds 7 to 38.
std::vector<std::uint8_t> secretOf(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> s(n);
  std::iota(s.begin(), s.end(), first);
  return s;
}

// An empty result means nothing was thrown. Exceptions of other types pass through and fail the
// test.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(KeyedDigest, KnownValues) {
  // Reference values from an independent HMAC-SHA-256.
  EXPECT_EQ(keyedDigest(secretOf(16), kAccountScopeLabel, "alice"), "9ca688d51bc175329f1f00711dff9841");
  EXPECT_EQ(keyedDigest(secretOf(16), kEvidenceNetworkLabel, "caf\u00e9"),
            "79b28d0f49a34923427b404cd81c0339");
  std::vector<std::uint8_t> ff(32, 0xff);
  EXPECT_EQ(keyedDigest(ff, kEvidenceRouteLabel, R"(["srv-1","directName",""])"),
            "22383ccc79b897a4eba9c053235de3fd");
  // The label and the text are kept apart by the zero byte.
  EXPECT_NE(keyedDigest(secretOf(16), "ab", "c"), keyedDigest(secretOf(16), "a", "bc"));
}

TEST(KeyedDigest, RefusesShortSecrets) {
  // One byte under the minimum; the 16-byte secrets above are accepted.
  EXPECT_EQ(errorOf([] { keyedDigest(secretOf(15), kEvidenceRouteLabel, "x"); }),
            "installSecret must be at least 16 bytes");
  EXPECT_EQ(errorOf([] { keyedDigest({}, kEvidenceRouteLabel, "x"); }),
            "installSecret must be at least 16 bytes");
  EXPECT_EQ(errorOf([] { accountScope(secretOf(15), "alice"); }), "installSecret must be at least 16 bytes");
  // The secret is checked before the name.
  EXPECT_EQ(errorOf([] { accountScope(secretOf(15), "  "); }), "installSecret must be at least 16 bytes");
}

TEST(KeyedDigest, AccountScopeNormalisesAsciiOnly) {
  auto secret = secretOf(32, 7);
  const std::string alice = accountScope(secret, "alice");
  EXPECT_EQ(alice, keyedDigest(secret, kAccountScopeLabel, "alice"));
  // 32 hex digits are 16 bytes, half of a full SHA-256 value.
  EXPECT_EQ(alice.size(), 32u);
  for (const char* name : {"  ALICE\n", "\t\v\fAlice\r", "aLiCe"})
    EXPECT_EQ(accountScope(secret, name), alice) << name;
  // A no-break space is not trimmed; a non-ASCII capital is not lowered.
  EXPECT_NE(accountScope(secret, "\u00a0alice"), alice);
  EXPECT_NE(accountScope(secret, "\u00c9lise"), accountScope(secret, "\u00e9lise"));
  // Names made of whitespace are trimmed to nothing and then refused, so a blank name gets no
  // scope.
  for (const char* name : {"", " \t \n", "\r\n"})
    EXPECT_EQ(errorOf([&] { accountScope(secret, name); }), "username must not be empty") << name;
}

}  // namespace
}  // namespace qb

/*
 * Checks base64 encoding and decoding against known pairs, then the limits of what the decoder
 * accepts.
 */
#include "qb_core/util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

// The span only views the string, so the string must outlive it.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Base64, StandardVectorsBothWays) {
  // RFC 4648 section 10, plus bytes that use "+" and "/".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {"\xff\xff\xff\x01", "////AQ=="},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(bytesOf(plain)), encoded) << plain;
    auto back = base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
}

TEST(Base64, DecodeTakesMissingPaddingAndRefusesTheRest) {
  auto unpadded = base64Decode("Zm9vYg");
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(std::string(unpadded->begin(), unpadded->end()), "foob");
  // In order: a single leftover character, which holds too few bits for a byte; a space; the
  // URL-safe alphabet; too much padding; padding at the start.
  for (const char* bad : {"Zm9vY", "Zm 9v", "Zm9v-_==", "Zg===", "=Zg="})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace qb

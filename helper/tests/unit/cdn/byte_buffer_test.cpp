#include "helper/cdn/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qb::helper {
namespace {

std::vector<std::uint8_t> contents(const ByteBuffer& b) { return {b.data(), b.data() + b.size()}; }

// Growing past the capacity keeps what was written; a buffer moved from is
// empty and takes bytes again (the lane keeps written batches that way).
TEST(ByteBuffer, GrowingKeepsTheBytesAndAMovedFromBufferIsReusable) {
  ByteBuffer a;
  std::vector<std::uint8_t> expected;
  for (int round = 0; round < 3; ++round) {
    const std::size_t n = 50000 + static_cast<std::size_t>(round);
    std::uint8_t* at = a.grow(n);
    for (std::size_t i = 0; i < n; ++i) {
      at[i] = static_cast<std::uint8_t>(i * 13 + static_cast<std::size_t>(round));
      expected.push_back(at[i]);
    }
  }
  const std::uint8_t tail[3] = {1, 2, 3};
  a.append(tail, 3);
  expected.insert(expected.end(), tail, tail + 3);
  EXPECT_EQ(contents(a), expected);
  EXPECT_GE(a.capacity(), a.size());

  ByteBuffer b = std::move(a);
  EXPECT_EQ(contents(b), expected);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(a.capacity(), 0u);
  a.append(tail, 3);
  EXPECT_EQ(contents(a), std::vector<std::uint8_t>(tail, tail + 3));

  const std::size_t kept = b.capacity();
  b.clear();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.capacity(), kept);
  a = std::move(b);
  EXPECT_EQ(a.capacity(), kept);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace qb::helper

#include "qb_core/support/support_trim.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

std::string trimmed(const std::string& text, std::int64_t cap, bool* cut = nullptr) {
  auto r = supportTrimNewest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), cap);
  if (cut) *cut = r.cut;
  return std::string(r.bytes.begin(), r.bytes.end());
}

TEST(SupportTrim, KeepsTheNewestWholeLines) {
  bool cut = true;
  EXPECT_EQ(trimmed("ab\ncd\n", 6, &cut), "ab\ncd\n");
  EXPECT_FALSE(cut);
  EXPECT_EQ(trimmed("ab\ncd\n", 3, &cut), "cd\n");  // the byte before the cut is a line feed
  EXPECT_TRUE(cut);
  EXPECT_EQ(trimmed("ab\ncd\nef", 4, &cut), "ef");  // cut inside a line: after the next line feed
  EXPECT_EQ(trimmed("abcdef", 3, &cut), "");
  EXPECT_TRUE(cut);
  EXPECT_EQ(trimmed("abc\n", 1, &cut), "");
  EXPECT_EQ(trimmed("abc", 0, &cut), "");
  EXPECT_TRUE(cut);
  EXPECT_EQ(trimmed("", 0, &cut), "");
  EXPECT_FALSE(cut);
  EXPECT_EQ(trimmed("abc", -1, &cut), "");
  EXPECT_TRUE(cut);
}

}  // namespace
}  // namespace qb

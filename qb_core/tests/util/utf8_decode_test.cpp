/*
 * Feeds byte strings to decodeUtf8Replacing and compares the result with the wanted text, naming
 * the failing row by its label.
 */
#include "qb_core/util/utf8_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

TEST(Utf8Decode, MalformedSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  };
  // The mark count shows where decoding resumes: 80 cannot follow E0, so E0 80 80 gives three
  // marks, while E2 82 is a good start cut short and gives one.
  std::vector<Case> cases = {
      {"valid text passes", "a ș € 😀", "a ș € 😀"},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"stray continuation", "a\x80z", "a" + r + "z"},
      {"bytes never used", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"overlong three-byte", "\xE0\x80\x80", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"cut sequence is one error", "\xE2\x82z", r + "z"},
      {"cut at the end", "ok\xF0\x9F\x98", "ok" + r},
      {"cut sequence then a valid one", "\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeUtf8Replacing(c.in), c.want) << c.what;
}

}  // namespace
}  // namespace qb

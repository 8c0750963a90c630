/*
 * Checks with one table that escapeForLog turns control characters and the Unicode line and
 * paragraph separators into visible escapes and leaves other text as it is, even a UTF-8 sequence
 * cut short.
 */
#include "helper/ipc/server/log_text.hpp"

#include <gtest/gtest.h>

namespace qb::helper {
namespace {

TEST(EscapeForLog, ControlsBecomeEscapesAndTheRestStays) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"connect", "connect"},
      {"ș and ünïcode", "ș and ünïcode"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2Jclear\x7f", "\\x1b[2Jclear\\x7f"},
      {"c1\u0085\u009b", "c1\\u0085\\u009b"},
      {"sep\u2028par\u2029", "sep\\u2028par\\u2029"},
      {"\u00a0kept\u2027", "\u00a0kept\u2027"},
      {"cut\xc2", "cut\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qb::helper

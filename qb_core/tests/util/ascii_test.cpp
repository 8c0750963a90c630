#include "qb_core/util/ascii.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(Ascii, TrimTakesOnlyAsciiBlanksAtTheEnds) {
  EXPECT_EQ(trimAscii(" \t\n\v\f\ra b\r\n"), "a b");
  EXPECT_EQ(trimAscii(" \t "), "");
  EXPECT_EQ(trimAscii(""), "");
  // A no-break space (UTF-8 C2 A0) is not an ASCII blank.
  EXPECT_EQ(trimAscii("\xc2\xa0x "), "\xc2\xa0x");
}

TEST(Ascii, LowerChangesOnlyAsciiLetters) {
  EXPECT_EQ(lowerAscii("Host-1.QB.Net"), "host-1.qb.net");
  EXPECT_EQ(lowerAscii("\xc3\x84@[`{"), "\xc3\x84@[`{");
}

}  // namespace
}  // namespace qb

// Outside text on its way to a terminal: controls escaped, bytes that are
// not UTF-8 shown as hex, long texts cut.

#include "cli/print/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::cli {
namespace {

TEST(CliTerminalText, ControlsAndBadBytesAreShownEscapedAndLongTextCut) {
  struct Case {
    std::string in;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"frobnicate", "frobnicate"},
      {"a\x1b]0;pwned\x07z", "a\\x1b]0;pwned\\x07z"},
      {"line\nnext\r\x7f", "line\\x0anext\\x0d\\x7f"},
      {"\xc2\x85"
       "c1",
       "\\x85c1"},  // a C1 control
      {"Rom\xc3\xa2nia \xe2\x80\x94 ok", "Rom\xc3\xa2nia \xe2\x80\x94 ok"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},     // a stray byte, a cut sequence
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {std::string(100000, 'x'), std::string(80, 'x') + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shownText(c.in), c.shown) << c.in.substr(0, 40);
  }
  EXPECT_EQ(shownText(std::string(80, 'x')), std::string(80, 'x')) << "a text at the limit stays whole";
  EXPECT_EQ(shownText("abcdef", 3), "abc\xe2\x80\xa6");
}

}  // namespace
}  // namespace qb::cli

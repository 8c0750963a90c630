#include "qb_core/util/redact_pattern.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qb::detail {
namespace {

// A pattern that backtracks without end on a long run of "a" without "b":
// the engine stops at its match limit and reports an error, not "no match".
std::shared_ptr<const RedactPattern> runaway() {
  return RedactPattern::tryCompile("(a+)+b|token=\\S+", RedactPattern::kByteMode);
}

std::string replaced(const RedactPattern& pattern, const std::string& text) {
  std::string out;
  if (!replaceEach(pattern, text, out, [](const Match&, std::string& o) { o.append("<hidden>"); }))
    return text;
  return out;
}

TEST(RedactPattern, EngineErrorMasksTheRestOfTheLineInsteadOfLeavingItClear) {
  auto pattern = runaway();
  ASSERT_TRUE(pattern);
  const std::string stuck(40, 'a');
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      // The secret after the run would stay clear if the error read as "no match".
      {stuck + " token=s3cret", "********"},
      {"x token=one " + stuck + " token=two", "x <hidden>********"},
      // Only that line: the next one is searched again.
      {stuck + " password\ntoken=two\nplain", "********\n<hidden>\nplain"},
      // The engine fails on a later line: that line, not this one, is masked.
      {"token=one\nplain " + stuck, "<hidden>\n********"},
      {"clear\n" + stuck + " token=s3cret\nclear", "clear\n********\nclear"},
      // No error: as always.
      {"token=one and more", "<hidden> and more"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(replaced(*pattern, c.text), c.expected) << c.text;

  Match match{};
  const std::string subject = stuck + " x\ny";
  ASSERT_TRUE(pattern->find(subject, 0, match));
  EXPECT_TRUE(match.engineError);
  EXPECT_EQ(match.whole(), stuck + " x");
  EXPECT_TRUE(match.group(1).empty());
}

}  // namespace
}  // namespace qb::detail

#include "qb_core/util/redact_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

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

bool jitAvailable() {
  std::uint32_t jit = 0;
  return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit == 1;
}

// A first line that makes a text large enough for the JIT and that no pattern
// here matches.
std::string largeFirstLine() { return std::string(RedactPattern::kJitFrom, '.') + "\n"; }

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
  // Interpreted as a short text, and JIT-compiled as part of a large one.
  const std::string large = largeFirstLine();
  for (const auto& c : cases) {
    EXPECT_EQ(replaced(*pattern, c.text), c.expected) << c.text;
    EXPECT_EQ(replaced(*pattern, large + c.text), large + c.expected) << c.text;
  }

  Match match{};
  const std::string subject = stuck + " x\ny";
  ASSERT_TRUE(pattern->find(subject, 0, match));
  EXPECT_TRUE(match.engineError);
  EXPECT_EQ(match.whole(), stuck + " x");
  EXPECT_TRUE(match.group(1).empty());
}

// Short texts are interpreted and a pattern is JIT-compiled on its first large
// text only; both give the same matches, groups and unset groups included.
TEST(RedactPattern, ShortAndLargeTextsMatchTheSameAndOnlyLargeOnesCompileTheJit) {
  struct Pattern {
    const char* source;
    std::uint32_t options;
    std::vector<std::string> texts;
  };
  const std::vector<Pattern> patterns{
      {R"re((/[A-Za-z]+:)("(?:[^"]++|"")*"|\S++)|(\bSID-)(\w+))re",
       RedactPattern::kByteMode,
       {"a /PASSWORD:\"x \"\" y\" /HUB:VPN SID-BOB", "nothing", "", "/X:\"open"}},
      {R"re((?<![0-9.])(?:\d{1,3}\.){3}\d{1,3}(?![0-9]))re",
       RedactPattern::kByteMode,
       {"via 10.0.0.1 and 192.168.1.254.", "1.2.3.4.5 v1.2.3"}},
      {"jörg",
       RedactPattern::kUtfTolerant | RedactPattern::kCaseless,
       {"JÖRG and j\xF6rg and Jörg", "bad \xC3 bytes then jÖrg"}},
      {"(*ANYCRLF)^.*\\bstore\\b.*$",
       RedactPattern::kMultiline | RedactPattern::kByteMode,
       {"boot\r\nstore: tx=1\nidle\nstore", "stores"}},
  };
  auto allMatches = [](const RedactPattern& pattern, std::string_view text, std::size_t shift) {
    std::vector<std::vector<std::size_t>> out;
    Match m{};
    for (std::size_t from = 0; from <= text.size() && pattern.find(text, from, m);) {
      std::vector<std::size_t> offsets;
      for (std::size_t o : m.offsets) offsets.push_back(o == Match::kUnset ? o : o - shift);
      offsets.push_back(m.engineError);
      out.push_back(offsets);
      from = m.end() > m.start() ? m.end() : m.end() + 1;
    }
    return out;
  };
  const std::string large = largeFirstLine();
  for (const auto& p : patterns) {
    auto pattern = RedactPattern::tryCompile(p.source, p.options);
    ASSERT_TRUE(pattern) << p.source;
    std::vector<std::vector<std::vector<std::size_t>>> shortMatches;
    for (const auto& text : p.texts) shortMatches.push_back(allMatches(*pattern, text, 0));
    EXPECT_FALSE(shortMatches.front().empty()) << p.source;
    EXPECT_FALSE(pattern->jitCompiled()) << p.source;
    for (std::size_t i = 0; i < p.texts.size(); ++i) {
      EXPECT_EQ(allMatches(*pattern, large + p.texts[i], large.size()), shortMatches[i])
          << p.source << " on " << p.texts[i];
    }
    EXPECT_EQ(pattern->jitCompiled(), jitAvailable()) << p.source;
    // Short texts stay interpreted once the JIT code is there.
    for (std::size_t i = 0; i < p.texts.size(); ++i)
      EXPECT_EQ(allMatches(*pattern, p.texts[i], 0), shortMatches[i]) << p.source << " on " << p.texts[i];
  }
}

// A large job's short pieces run JIT-compiled too, and only while its scope
// lives: a scope that is off, or one that has ended, leaves them interpreted.
TEST(RedactPattern, AJitScopeMakesShortTextsRunJitCompiledWhileItLives) {
  auto source = "(token=)(\\S++)";
  Match m{};
  auto afterScopes = RedactPattern::tryCompile(source, RedactPattern::kByteMode);
  auto underOff = RedactPattern::tryCompile(source, RedactPattern::kByteMode);
  auto underOn = RedactPattern::tryCompile(source, RedactPattern::kByteMode);
  ASSERT_TRUE(afterScopes && underOff && underOn);
  {
    const JitScope on;
    {
      const JitScope off(false);
      ASSERT_TRUE(underOn->find("a token=x", 0, m));
    }
    EXPECT_EQ(m.group(2), "x");
  }
  {
    const JitScope off(false);
    ASSERT_TRUE(underOff->find("a token=x", 0, m));
  }
  ASSERT_TRUE(afterScopes->find("a token=x", 0, m));
  EXPECT_EQ(underOn->jitCompiled(), jitAvailable());
  EXPECT_FALSE(underOff->jitCompiled());
  EXPECT_FALSE(afterScopes->jitCompiled());
}

// Threads that meet a fresh pattern with large and short texts at once: one
// compiles the JIT copy while the others wait for it or go on interpreting,
// and every thread gets the same matches.
TEST(RedactPattern, TheJitIsCompiledOnceAndSafelyWhileOtherThreadsMatch) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  auto pattern = RedactPattern::tryCompile(R"re((token=)(\S++))re", RedactPattern::kByteMode);
  ASSERT_TRUE(pattern);
  const std::string shortText = "a token=s3cret b";
  const std::string large = largeFirstLine() + shortText;
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Half the threads begin with the large text, half with the short.
        const bool isLarge = (round + t) % 2 == 0;
        const std::string& text = isLarge ? large : shortText;
        const std::size_t shift = isLarge ? large.size() - shortText.size() : 0;
        Match m{};
        if (!pattern->find(text, 0, m) || m.engineError || m.start() != shift + 2 || m.group(2) != "s3cret")
          ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pattern->jitCompiled(), jitAvailable());
}

}  // namespace
}  // namespace qb::detail

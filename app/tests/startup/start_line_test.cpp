/*
 * Tests what the app makes of its command line: the start line for the log, the background flag,
 * the parsed start command and the usage text. The functions are called with plain argument lists,
 * without the program's name, and their results are compared directly.
 */
#include "app/startup/start_line.hpp"

#include <gtest/gtest.h>

#include "app/about/app_version.hpp"
#include "qb_core/util/qb_addr_tag.hpp"

namespace qb::app {
namespace {

TEST(AppStartLine, VersionAndArgumentList) {
  EXPECT_EQ(appVersionText(), "6.2.2 (102)");
  EXPECT_EQ(appStartLine({}), "app start 6.2.2 (102) args []");
  EXPECT_EQ(appStartLine({"--background", "-x"}), "app start 6.2.2 (102) args [--background, -x]");
}

TEST(AppStartLine, ArgumentsAreScrubbed) {
  // The user name and password are dropped and the host becomes its tag, while the scheme and path
  // stay readable.
  EXPECT_EQ(appStartLine({"quillbarrow://bob:pw@vpn.example.com/open"}),
            "app start 6.2.2 (102) args [quillbarrow://" + qbAddrTag("vpn.example.com") + "/open]");
}

TEST(HasBackgroundArg, OnlyAsAWholeArgument) {
  EXPECT_TRUE(hasBackgroundArg({"a", "--background"}));
  // Neither a value, a longer name, a single dash nor other capitals count as the flag.
  EXPECT_FALSE(hasBackgroundArg({"--background=1", "--backgroundx", "-background", "--BACKGROUND"}));
  EXPECT_FALSE(hasBackgroundArg({}));
}

TEST(ParseStartArgs, WhatTheCommandLineAsksFor) {
  struct Case {
    std::vector<std::string> args;
    StartCommand command;
    // Stays empty unless the command is badOption, and then holds the offending argument whole, as
    // in "--background=1".
    std::string badOption;
  };
  // The first argument that decides wins: "--version --help" gives version, and "--bogus --help"
  // is a bad option. Toolkit options pass with one dash or two, but a flag such as -reverse takes
  // no value, so "--reverse=1" is refused.
  const std::vector<Case> cases{
      {{}, StartCommand::run, ""},
      {{"--background"}, StartCommand::run, ""},
      // A launcher's URL and the toolkit's own options pass, values and all.
      {{"quillbarrow://open", "-platform", "offscreen", "--style=fusion", "-session", "1a2b", "-reverse"},
       StartCommand::run,
       ""},
      {{"--help"}, StartCommand::help, ""},
      {{"-h", "--bogus"}, StartCommand::help, ""},
      {{"--background", "--version"}, StartCommand::version, ""},
      {{"--version", "--help"}, StartCommand::version, ""},
      {{"--bogus", "--help"}, StartCommand::badOption, "--bogus"},
      {{"-x"}, StartCommand::badOption, "-x"},
      {{"--background=1"}, StartCommand::badOption, "--background=1"},
      {{"--reverse=1"}, StartCommand::badOption, "--reverse=1"},
      {{"-H"}, StartCommand::badOption, "-H"},
      // The value of a toolkit option is not read as an option.
      {{"-style", "--help"}, StartCommand::run, ""},
      // After "--" nothing is an option; a lone "-" is a word.
      {{"--", "--bogus", "--help"}, StartCommand::run, ""},
      {{"-"}, StartCommand::run, ""},
  };
  for (const Case& c : cases) {
    const StartArgs got = parseStartArgs(c.args);
    EXPECT_EQ(got.command, c.command) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.badOption, c.badOption) << ::testing::PrintToString(c.args);
  }
}

TEST(AppUsageText, NamesEveryOption) {
  const std::string usage = appUsageText();
  EXPECT_TRUE(usage.starts_with("Usage: quillbarrow-app [options]\n"));
  // The short and long help forms are looked up as one string, so their order and spacing in the
  // text matter.
  for (const char* option : {"--background", "-h, --help", "--version"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  EXPECT_TRUE(usage.ends_with("\n"));
}

}  // namespace
}  // namespace qb::app

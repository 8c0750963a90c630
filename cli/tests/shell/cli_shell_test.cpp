/*
 * Feeds whole argument lists to the command line through FakeCli, which captures both output
 * streams, and checks them with the exit code. Each run gets a fresh fake, so no row sees
 * another's text. Together the tests fix the order of checks: password arguments are refused
 * first, ahead of command lookup, and bad input ends the run before the engine is contacted. Where
 * a test looks for fragments instead of full text, the rest of the wording may change freely.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "cli/shell/cli.hpp"
#include "cli/shell/cli_failure.hpp"
#include "cli/tests/cli_fakes.hpp"

namespace qb::cli {
namespace {

using testing::FakeCli;

// Only the footer's first line and its ending are fixed here; the text between them is not
// compared.
const std::string kFooterStart = "Credentials: `quillbarrow login` stores them in the OS keyring (macOS\n";
const std::string kFooterEnd = "`quillbarrow diag send --help`). Details: docs/cli.md.\n";

TEST(CliShell, NoArgumentsHelpAndTheHelpCommandPrintTheUsageWithTheFooter) {
  // The last row shows that --json does not change help: it stays plain text.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}, {"--json", "help"}}) {
    FakeCli cli;
    EXPECT_EQ(cli.run(args), 0);
    const auto& out = cli.console->outText;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(out.rfind("Quillbarrow VPN from the command line.", 0), 0u) << out;
    ASSERT_NE(out.find("\n\n" + kFooterStart), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(kFooterEnd)) << out;
    // Each command is listed with its help text; the hidden option is not.
    for (const char* name :
         {"login", "logout", "status", "connect", "disconnect", "servers", "account", "version", "diag"})
      EXPECT_NE(out.find("  " + std::string(name) + " "), std::string::npos) << name;
    // The option does exist: the usage errors below include one for --socket without its value.
    EXPECT_EQ(out.find("--socket"), std::string::npos);
    EXPECT_EQ(cli.console->errText, "");
  }
}

// Covers both routes to one command's usage, `help <command>` and `<command> --help`.
TEST(CliShell, HelpOnOneCommandPrintsItsUsage) {
  FakeCli cli;
  EXPECT_EQ(cli.run({"help", "login"}), 0);
  EXPECT_NE(cli.console->outText.find("Usage: quillbarrow login [username] [--password-stdin]"),
            std::string::npos);
  FakeCli other;
  EXPECT_EQ(other.run({"status", "--help"}), 0);
  EXPECT_NE(other.console->outText.find("-w, --watch"), std::string::npos) << other.console->outText;
  EXPECT_NE(other.console->outText.find("Follow changes and live speed until Ctrl+C."), std::string::npos);
}

// `message` is a fragment searched for in the error text, not the full text.
struct UsageCase {
  std::vector<std::string> args;
  int code;
  std::string message;
};

TEST(CliShell, UsageErrorsGoToStandardErrorWithTheUsageOfTheCommandConcerned) {
  // Usage errors exit with 2, except inside `diag send`, where they exit with 64. The unknown
  // option given to `diag` itself still gives 2, so the code depends on the command that was
  // reached, and a leading --json doesn't alter it.
  const std::vector<UsageCase> cases = {
      {{"frobnicate"}, 2, "Could not find a command named \"frobnicate\"."},
      {{"--json", "frobnicate"}, 2, "Could not find a command named \"frobnicate\"."},
      {{"status", "--bogus"}, 2, "Could not find an option named \"bogus\"."},
      {{"status", "extra"}, 2, "does not take the argument \"extra\""},
      {{"diag", "--bogus"}, 2, "Could not find an option named \"bogus\"."},
      {{"diag"}, 2, "Missing subcommand"},
      {{"diag", "send", "--bogus"}, 64, "Could not find an option named \"bogus\"."},
      {{"--json", "diag", "send", "--bogus"}, 64, "Could not find an option named \"bogus\"."},
      {{"version", "--socket"}, 2, "Missing argument for \"--socket\"."},
      {{"status", "--watch=yes"}, 2, "does not take a value"},
      {{"status", "--no-watch"}, 2, "Cannot negate"},
  };
  for (const auto& c : cases) {
    FakeCli cli;
    EXPECT_EQ(cli.run(c.args), c.code) << c.message;
    const auto& err = cli.console->errText;
    EXPECT_EQ(err.rfind("quillbarrow: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The message, an empty line, then a usage text.
    EXPECT_NE(err.find("\n\n"), std::string::npos);
    EXPECT_NE(err.find("Usage: quillbarrow"), std::string::npos) << err;
    EXPECT_EQ(cli.console->outText, "") << "usage errors are text on standard error, also with --json";
  }
}

// What an argument carries reaches the terminal escaped and cut; a user
// name that is not UTF-8 is refused before anything is sent.
TEST(CliShell, EchoedArgumentsAreEscapedAndCutAndABadUserNameIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;
  };
  // An escape byte comes out as the four visible characters \x1b, and the 100000-character
  // argument as 80 characters plus an ellipsis. "\xc3(" is invalid because 0xc3 opens a two-byte
  // sequence and "(" can't continue it.
  const std::vector<Case> cases = {
      {{"fr\x1b]0;x\x07ob"}, "Could not find a command named \"fr\\x1b]0;x\\x07ob\"."},
      {{"status", "--bo\x1b[2Jgus"}, "Could not find an option named \"bo\\x1b[2Jgus\"."},
      {{"status", std::string(100000, 'v')}, "argument \"" + std::string(80, 'v') + "\xe2\x80\xa6\"."},
      {{"connect", "--server", "x\x9by"}, "\"x\\x9by\" is not an allowed value"},
      {{"login", "an\xffn", "--password-stdin"}, "the user name is not valid UTF-8"},
      {{"account", "--user", "\xc3(", "--password-stdin"}, "the user name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    FakeCli cli;
    // A password is ready on standard input, so the login and account rows can't fail for lack of
    // one.
    cli.console->input = {"pw"};
    EXPECT_EQ(cli.run(c.args), 2) << c.shown;
    const auto& err = cli.console->errText;
    EXPECT_NE(err.find(c.shown), std::string::npos) << err.substr(0, 300);
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find('\x07'), std::string::npos);
    // Leaves ample room for the message and usage, yet a single uncut echo of the 100000-character
    // argument would exceed it.
    EXPECT_LT(err.size(), 5000u);
    EXPECT_EQ(cli.engineConnects, 0);
  }
}

TEST(CliShell, PasswordArgumentsAreRefusedBeforeAnythingElse) {
  // The option is caught wherever it stands: before the command, after it, behind `--`, and with
  // or without a value.
  const std::vector<std::vector<std::string>> refused = {
      {"login", "--password=hunter2"},
      {"account", "--user", "ann", "-p"},
      {"--pass", "x", "status"},
      {"login", "--proxy-password=x"},
      {"frobnicate", "--", "--password"},  // before the unknown command is
                                           // even looked at
      {"status", "--password"},
  };
  for (const auto& args : refused) {
    FakeCli cli;
    // A terminal would make a prompt possible, so the empty prompt list below shows that the
    // refusal comes before any question.
    cli.console->terminal = true;
    EXPECT_EQ(cli.run(args), 2);
    // Comparing the whole text also shows that the value given, such as "hunter2", is not echoed
    // and that no usage text follows.
    EXPECT_EQ(cli.console->errText,
              "quillbarrow: passwords are never accepted as arguments; use the prompt, --password-stdin or "
              "QB_PASSWORD (QB_PROXY_PASSWORD for the proxy)\n");
    EXPECT_EQ(cli.console->outText, "");
    EXPECT_TRUE(cli.console->prompts.empty());
    EXPECT_EQ(cli.engineConnects, 0);
  }

  FakeCli json;
  // Unlike the usage errors above, this refusal follows --json: it goes to standard output as an
  // object, even with the option placed last.
  EXPECT_EQ(json.run({"account", "-p", "--json"}), 2);
  EXPECT_EQ(
      json.console->outText,
      "{\"error\":{\"code\":2,\"reason\":\"password_argument\",\"message\":\"passwords are never accepted as "
      "arguments; use the prompt, --password-stdin or QB_PASSWORD (QB_PROXY_PASSWORD for the proxy)\"}}\n");
  EXPECT_EQ(json.console->errText, "");
}

TEST(CliShell, OnlyTheExactPasswordOptionNamesAreRefused) {
  // Near misses must pass: longer names, joined short options such as -pq, a capital -P and a bare
  // word without dashes.
  for (const char* arg :
       {"--passwords", "--password-stdin", "--passage=1", "-pq", "-P", "pass", "--proxy-passwd"})
    EXPECT_NO_THROW(rejectPasswordArguments({arg})) << arg;
  // The name ends at the first "=", so an empty value or one that contains "=" itself is refused
  // all the same.
  for (const char* arg : {"--password", "--pass=", "-p=abc", "--proxy-password=a=b"})
    EXPECT_THROW(rejectPasswordArguments({"status", arg}), CliFailure) << arg;
}

TEST(CliShell, FailureTextForm) {
  // The constructor takes the message before the reason, while the text form prints the reason
  // first.
  CliFailure f(8, "the engine did not answer", "engine_timeout");
  EXPECT_EQ(f.toString(), "CliFailure(8, engine_timeout: the engine did not answer)");
}

TEST(CliVersion, WithTheHelperDownTheEngineIsNotReachableAndTheExitIsZero) {
  // Here a missing engine is information, not a failure. The JSON form below keeps the engine and
  // protocol keys and sets them to null.
  FakeCli text;
  EXPECT_EQ(text.run({"version"}), 0);
  EXPECT_EQ(text.console->outText, "quillbarrow 6.2.2\nengine: not reachable\n");
  EXPECT_EQ(text.console->errText, "");
  // --json before or after the command name.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--json", "version"}, {"version", "--json"}}) {
    FakeCli json;
    EXPECT_EQ(json.run(args), 0);
    EXPECT_EQ(json.console->outText, "{\"cli\":\"6.2.2\",\"engine\":null,\"protocol\":null}\n");
  }
}

TEST(CliShell, ConnectWithoutAHelperIsOneFailure) {
  FakeCli cli;
  // With credentials supplied, the run gets past them and fails at the engine.
  cli.deps.env = {{"QB_USER", "ann"}, {"QB_PASSWORD", "pw"}};
  EXPECT_EQ(cli.run({"--json", "connect"}), 8);
  // Parsing the entire output fails if anything but blanks follows the first JSON value, so this
  // also proves that the error is printed once.
  auto v = boost::json::parse(cli.console->outText).as_object();
  EXPECT_EQ(v.at("error").at("reason"), "engine_unavailable");
  EXPECT_EQ(cli.console->errText, "");
}

}  // namespace
}  // namespace qb::cli

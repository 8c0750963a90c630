/*
 * Tests runProgram with real system programs run through SystemCommandRunner. The tests cover the
 * collected outputs and exit code, input fed to the child, the environment it gets, and the time
 * limit. A program that ran gives a result even when it exits with an error or is ended at the
 * limit, while one that cannot start or writes invalid UTF-8 ends in an exception.
 */
#include "cli/shell/outside_program.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <system_error>

#include "process/system_command_runner.hpp"

namespace qb::cli {
namespace {

// Holds both passwords beside a harmless QB_USER, so a test can tell a filtered environment from
// an empty one.
CliEnv baseEnv() {
  return {
      {"PATH", "/usr/bin:/bin"}, {"QB_USER", "ann"}, {"QB_PASSWORD", "s3cret"}, {"QB_PROXY_PASSWORD", "pp"}};
}

// The client's calls over the one program runner.
class RunProgram : public ::testing::Test {
 protected:
  SystemCommandRunner runner;
};

TEST_F(RunProgram, CollectsBothOutputsTheExitCodeAndFeedsTheInput) {
  auto r = runProgram(runner, "sh", {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt, baseEnv());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdout, "out\n");
  EXPECT_EQ(r.stderr, "err\n");

  // A larger input than a pipe holds, while the program also writes.
  std::string big(300 * 1024, 'x');
  auto cat = runProgram(runner, "cat", {}, big, baseEnv());
  EXPECT_EQ(cat.exitCode, 0);
  // The input is 307200 bytes. If maxOutput is smaller, the result is cut to that size and the
  // exit code is still 0.
  EXPECT_EQ(cat.stdout.size(), std::min<std::size_t>(big.size(), ProcessOptions{}.maxOutput));

  // Without input the program sees its input closed at once.
  auto none = runProgram(runner, "cat", {}, std::nullopt, baseEnv());
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.stdout, "");
}

TEST_F(RunProgram, ChildrenNeverSeeThePasswordsOfTheEnvironment) {
  // ${NAME-unset} prints unset just when the variable does not exist; one set to an empty string
  // would print nothing. So the passwords must be removed, not blanked.
  auto r = runProgram(runner, "sh", {"-c", "echo ${QB_PASSWORD-unset} ${QB_PROXY_PASSWORD-unset} $QB_USER"},
                      std::nullopt, baseEnv());
  EXPECT_EQ(r.stdout, "unset unset ann\n");
}

TEST_F(RunProgram, InvalidUtf8OrAMissingProgramIsAnErrorNotAResult) {
  EXPECT_THROW(runProgram(runner, "printf", {"a\\377b"}, std::nullopt, baseEnv()), std::runtime_error);
  EXPECT_THROW(runProgram(runner, "printf", {"\\300\\257" /* overlong "/" */}, std::nullopt, baseEnv()),
               std::runtime_error);
  EXPECT_THROW(runProgram(runner, "sh", {"-c", "printf '\\377' >&2"}, std::nullopt, baseEnv()),
               std::runtime_error);
  // system_error derives from runtime_error, so this asks for the narrower type that a failed
  // start gives.
  EXPECT_THROW(runProgram(runner, "qb-no-such-program", {}, std::nullopt, baseEnv()), std::system_error);
  // The octal bytes 303 251 are the UTF-8 form of é, so valid text beyond ASCII passes unchanged.
  auto ok = runProgram(runner, "printf", {"caf\\303\\251"}, std::nullopt, baseEnv());
  EXPECT_EQ(ok.stdout, "café");
}

TEST_F(RunProgram, AProgramPastTheLimitIsEndedAndGivesMinusOne) {
  ProcessOptions quick;
  quick.limit = std::chrono::milliseconds(200);
  // One that ends on SIGTERM, one that ignores it (killed after the grace).
  for (const char* script :
       {"echo started; exec sleep 10", "trap '' TERM; echo started; while :; do sleep 0.05; done"}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = runProgram(runner, "sh", {"-c", script}, std::nullopt, baseEnv(), quick);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.exitCode, -1) << script;
    EXPECT_EQ(r.stdout, "started\n") << script;
    EXPECT_LT(took, std::chrono::seconds(3)) << script;
  }
}

TEST_F(RunProgram, AGrandchildHoldingTheOutputsDoesNotHoldTheCaller) {
  ProcessOptions quick;
  quick.limit = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  // The shell exits at once, while sleep inherits both outputs and holds them open for a second,
  // past the 300 ms limit. The result must still be the shell's own exit code 0, not the -1 of a
  // program that was ended.
  auto r = runProgram(runner, "sh", {"-c", "sleep 1 & echo done"}, std::nullopt, baseEnv(), quick);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdout, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace qb::cli

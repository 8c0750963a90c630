/*
 * Tests how a command line is split between the small front program and the whole client. The
 * first test gives argument lists to isLightLine, and the second checks which path fullProgramFor
 * picks for the whole client. The last test runs both built programs through run(), which goes by
 * way of the shell and temporary files, and compares exit code, output and error text. Nothing
 * listens at the socket there, so the compared answers are those given without a helper.
 */
#include "cli/shell/light_line.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qb_core/testing/temp_dir.hpp"

namespace qb::cli {
namespace {

TEST(LightLine, ServesOnlyWhatParsesAsAnEngineOnlyCommand) {
  struct Case {
    std::vector<std::string> args;
    bool light;
  };
  const Case cases[] = {
      {{"status"}, true},
      {{"--json", "status"}, true},
      {{"status", "--json", "-w"}, true},
      {{"--socket", "/run/x.sock", "status", "--watch"}, true},
      {{"--socket=/run/x.sock", "disconnect"}, true},
      {{"version"}, true},
      {{"--", "status"}, true},
      // Help of any kind, and lines the parse refuses, get the whole
      // client's texts.
      {{}, false},
      {{"--json"}, false},
      {{"status", "--help"}, false},
      {{"-h", "status"}, false},
      {{"help", "status"}, false},
      {{"status", "--bogus"}, false},
      {{"status", "extra"}, false},
      {{"--socket"}, false},
      {{"status", "--password=x"}, false},
      {{"-p", "status"}, false},
      // Commands that need the account service, TLS or the diagnostics.
      {{"connect"}, false},
      {{"login"}, false},
      {{"servers"}, false},
      {{"diag", "send"}, false},
      {{"account"}, false},
      {{"statu"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    EXPECT_EQ(isLightLine(c.args), c.light) << "quillbarrow" << shown;
  }
}

TEST(LightLine, FindsTheWholeClientBesideItElseInTheInstalledFolder) {
  qb::testing::TempDir dir("qb-light-line");
  const std::filesystem::path root(dir.path());
  std::filesystem::create_directories(root / "bin");
  // Neither place holds the program yet, so the installed path comes back without a check that it
  // exists. A caller must be ready for a path that leads nowhere.
  EXPECT_EQ(fullProgramFor(root / "bin" / "quillbarrow"), root / "lib" / "quillbarrow" / "quillbarrow-full");
  // The new file has no execute bit, yet the next line expects it to win: being there beside the
  // front program is enough.
  std::ofstream(root / "bin" / "quillbarrow-full") << "#!/bin/sh\n";
  EXPECT_EQ(fullProgramFor(root / "bin" / "quillbarrow"), root / "bin" / "quillbarrow-full");
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// PROGRAM ARGS... with a plain environment and no helper at the socket.
Ran run(const std::string& program, const std::string& args, const std::filesystem::path& dir) {
  // The next run in the same folder overwrites both files, so their texts are read before run()
  // returns.
  const auto out = dir / "out", err = dir / "err";
  // env -i drops the caller's variables, so both programs start from the same three settings. The
  // arguments stand unquoted so that the shell splits them into words.
  const std::string line =
      "env -i PATH=/usr/bin:/bin HOME=/nonexistent QUILLBARROW_SOCKET=/nonexistent/sock '" + program + "' " +
      args + " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'";
  Ran ran;
  const int status = std::system(line.c_str());
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto text = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ran.out = text(out);
  ran.err = text(err);
  return ran;
}

// The program answers every line as the whole client does, whether it serves
// the line itself or runs quillbarrow-full for it.
TEST(LightLine, ProgramAnswersAsTheWholeClient) {
  const std::string front = QB_CLI_BINARY;
  const std::string full = fullProgramFor(front).string();
  // Without the whole client there is nothing to compare with, so the test stops here.
  ASSERT_TRUE(std::filesystem::is_regular_file(full)) << full;
  qb::testing::TempDir dir("qb-light-run");
  for (const char* args :
       {"status", "--json status", "status --json --watch", "disconnect", "version", "--json version",
        "status --bogus", "status --help", "help", "connect --help", "--json bogus"}) {
    const Ran light = run(front, args, std::filesystem::path(dir.path()));
    const Ran whole = run(full, args, std::filesystem::path(dir.path()));
    EXPECT_EQ(light.code, whole.code) << args;
    EXPECT_EQ(light.out, whole.out) << args;
    EXPECT_EQ(light.err, whole.err) << args;
    // Equal results alone would also pass if both programs failed to start in the same way; the
    // known exit code 8 rules that out.
    if (std::string(args) == "status") {
      EXPECT_EQ(light.code, 8) << "no helper at the socket: " << light.err;
    }
  }
}

}  // namespace
}  // namespace qb::cli

/*
 * Checks how the keyring drives secret-tool and how it reads the replies, without starting a
 * program. A scripted runner records each call's arguments and input and returns one set answer,
 * or throws as if the program were not there. The tests compare the exact command lines, sort exit
 * codes and error output into "not stored", "no service" and "not installed", and run the stored
 * text form both ways.
 */
#include <gtest/gtest.h>

#include <map>

#include "cli/account/secret_tool_keyring.hpp"

namespace qb::cli {
namespace {

struct Run {
  std::string exe;
  std::vector<std::string> args;
  // Empty when the call passes no standard input, which differs from passing an empty string.
  std::optional<std::string> input;
};

// secret-tool as a table of answers; a missing entry means "not installed".
struct ScriptedSecretTool {
  std::vector<Run> runs;
  std::optional<ProcResult> answer = ProcResult{0, "", ""};

  // The runner captures this object, so it must outlive the keyring and stay where it is. Changing
  // the answer later also changes what an existing keyring gets.
  SecretToolKeyring keyring() {
    return SecretToolKeyring([this](const std::string& exe, const std::vector<std::string>& args,
                                    const std::optional<std::string>& input) {
      // Recorded before the throw, so a program that could not start still leaves its arguments to
      // check.
      runs.push_back({exe, args, input});
      if (!answer) throw std::system_error(ENOENT, std::generic_category(), "cannot start secret-tool");
      return *answer;
    });
  }
};

TEST(SecretToolKeyring, RunsSecretToolWithTheEntrysAttributesAndItsB64Form) {
  ScriptedSecretTool tool;
  auto k = tool.keyring();
  k.write("password", "pä ss");
  k.remove("username");
  // The line break after the value belongs to the program's output and must not reach the decoded
  // password.
  tool.answer = ProcResult{0, encodeSecret("pä ss") + "\n", ""};
  EXPECT_EQ(k.read("password"), "pä ss");
  ASSERT_EQ(tool.runs.size(), 3u);
  EXPECT_EQ(tool.runs[0].exe, "secret-tool");
  EXPECT_EQ(tool.runs[0].args,
            (std::vector<std::string>{"store", "--label=Quillbarrow VPN CLI (password)", "service",
                                      "net.quillbarrow.vpn.cli", "account", "password"}));
  // The secret travels on standard input and not in the arguments, which other processes could
  // list. Its six UTF-8 bytes give eight base64 characters and no padding.
  EXPECT_EQ(tool.runs[0].input, "b64:cMOkIHNz");
  EXPECT_EQ(tool.runs[1].args,
            (std::vector<std::string>{"clear", "service", "net.quillbarrow.vpn.cli", "account", "username"}));
  EXPECT_EQ(tool.runs[2].args, (std::vector<std::string>{"lookup", "service", "net.quillbarrow.vpn.cli",
                                                         "account", "password"}));
  EXPECT_EQ(tool.runs[2].input, std::nullopt);
}

TEST(SecretToolKeyring, ExitCodesAndAMissingProgramAsTheCommandsNeedThem) {
  struct Case {
    std::optional<ProcResult> answer;
    bool available;
    std::optional<std::string> read;
    bool noService = false;  // installed, but no Secret Service answered
  };
  // Exit code 1 has two meanings, told apart by the error output: blank means the entry is not
  // stored, text means no service answered.
  const std::vector<Case> cases = {
      {ProcResult{0, "b64:eA==", ""}, true, "x"},
      {ProcResult{1, "", "  \n"}, true, std::nullopt},  // not stored
      {ProcResult{1, "", "Cannot autolaunch D-Bus"}, false, std::nullopt, true},
      {ProcResult{-1, "", ""}, false, std::nullopt},  // killed at the limit
      {std::nullopt, false, std::nullopt},            // not installed
  };
  for (const auto& c : cases) {
    ScriptedSecretTool tool;
    tool.answer = c.answer;
    auto k = tool.keyring();
    EXPECT_EQ(k.available(), c.available);
    EXPECT_EQ(k.unavailableReason().has_value(), c.noService);
    // The availability check looks up an account called "probe"; index 4 is the value after
    // "account".
    EXPECT_EQ(tool.runs.back().args[4], "probe");
    EXPECT_EQ(k.read("username"), c.read);
    // A remove stays quiet in each of these cases, even when the program is not installed.
    EXPECT_NO_THROW(k.remove("username"));
  }
}

TEST(SecretToolKeyring, AFailedWriteSaysWhy) {
  ScriptedSecretTool tool;
  tool.answer = ProcResult{1, "", " locked collection \n"};
  auto k = tool.keyring();
  try {
    k.write("username", "ann");
    FAIL();
  } catch (const KeyringException& e) {
    // The program's own words go into the message with the blanks around them trimmed.
    EXPECT_EQ(e.toString(), "KeyringException(secret-tool could not store the username: locked collection)");
  }
  tool.answer.reset();
  try {
    k.write("username", "ann");
    FAIL();
  } catch (const KeyringException& e) {
    EXPECT_EQ(e.message(), "secret-tool is not installed");
  }
}

// Text without the prefix, broken base64 and bytes that are not UTF-8 come back unchanged, prefix
// included, instead of raising an error.
TEST(SecretToolKeyring, StoredFormsDecodeOrStandAsTheyAre) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"b64:aHVudGVyMg==", "hunter2"},
      {"plain", "plain"},
      {"b64:not base64!", "b64:not base64!"},
      {"b64:/w==", "b64:/w=="},  // decodes to bytes that are not UTF-8
      {"b64:", ""},
  };
  for (const auto& [stored, value] : cases) EXPECT_EQ(decodeSecret(stored), value) << stored;
  // Lengths of 0, 1, 2 and 3 bytes cover each base64 padding.
  for (const char* v : {"", "a", "ab", "abc", "ü€😀", "with\nnewline"})
    EXPECT_EQ(decodeSecret(encodeSecret(v)), v);
}

}  // namespace
}  // namespace qb::cli

// The secret-tool keyring against a real gnome-keyring-daemon on a private
// session bus (CTest's integration.cli.keyring starts dbus-run-session with a
// bus that has no service files). Skipped anywhere else, so that a run by
// hand never touches the keyring of the one running it.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/account/secret_tool_keyring.hpp"
#include "cli/shell/deps.hpp"
#include "cli/shell/outside_program.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/testing/keyring_daemon.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::cli {
namespace {

bool liveKeyringRun() {
  const char* v = ::getenv("QB_CLI_KEYRING_TEST");
  return v && std::string(v) == "1";
}

TEST(CliKeyringLive, SecretToolAgainstARealSecretService) {
  if (!liveKeyringRun()) GTEST_SKIP() << "runs only on its private bus (ctest -R integration.cli.keyring)";
  CliEnv env = envFromProcess(environ);
  env["QB_PASSWORD"] = "must-not-reach-secret-tool";
  SystemCommandRunner runner;
  auto keyring = SecretToolKeyring::forPlatform(std::make_shared<SystemCommandRunner>(), env);

  // Nobody owns the Secret Service on this bus yet: not available, reads
  // give none, a write says why.
  EXPECT_FALSE(keyring->available());
  EXPECT_EQ(keyring->read("username"), std::nullopt);
  EXPECT_THROW(keyring->write("username", "ann"), KeyringException);
  EXPECT_NO_THROW(keyring->remove("username"));

  qb::testing::TempDir home("qb-cli-keyring");
  qb::testing::KeyringDaemon daemon(home.path(), "cli-keyring-test");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!keyring->available()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon did not come up";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A key that is not stored: none, and still available.
  EXPECT_EQ(keyring->read("username"), std::nullopt);

  const std::string password = "p\xc3\xa4ss w\"rd\n ";
  keyring->write("username", "ann@example.com");
  keyring->write("password", password);
  EXPECT_EQ(keyring->read("username"), "ann@example.com");
  EXPECT_EQ(keyring->read("password"), password) << "trailing blanks of the value survive the b64 form";

  // What the Secret Service holds is the b64 form, under the entry's
  // attributes and label.
  auto raw =
      runProgram(runner, "secret-tool",
                 {"lookup", "service", "net.quillbarrow.vpn.cli", "account", "password"}, std::nullopt, env);
  EXPECT_EQ(raw.stdout.substr(0, raw.stdout.find_last_not_of("\n") + 1), encodeSecret(password));
  auto search =
      runProgram(runner, "secret-tool",
                 {"search", "service", "net.quillbarrow.vpn.cli", "account", "username"}, std::nullopt, env);
  EXPECT_NE((search.stdout + search.stderr).find("Quillbarrow VPN CLI (username)"), std::string::npos)
      << search.stdout << search.stderr;

  // A value stored by another program without the prefix reads as it is.
  runProgram(runner, "secret-tool",
             {"store", "--label=x", "service", "net.quillbarrow.vpn.cli", "account", "username"},
             std::string("plain-user"), env);
  EXPECT_EQ(keyring->read("username"), "plain-user");

  keyring->remove("password");
  keyring->remove("username");
  EXPECT_EQ(keyring->read("password"), std::nullopt);
  EXPECT_EQ(keyring->read("username"), std::nullopt);
}

}  // namespace
}  // namespace qb::cli

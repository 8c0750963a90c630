// The quillbarrow-helper executable started as a user that is not root: it
// says so and changes nothing; only QB_DHCP_HOOK "1" turns it into the DHCP
// hook.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/testing/program_run.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace fs = std::filesystem;

std::string helperProcessExecutable() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "quillbarrow-helper").string();
}

class HelperAsUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder must be reachable by the unprivileged user, so that only
    // the root check keeps the helper from making its directories.
    ::chmod(tmp.path().c_str(), 0777);
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv missing";
  }

  // Runs the helper with exactly `environment`, as nobody when the test runs
  // as root; a run that outlives 20 s is killed and fails the test.
  qb::testing::ProgramRun run(const std::vector<std::string>& environment,
                              const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv;
    if (::geteuid() == 0)
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    argv.push_back(helperProcessExecutable());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment;
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    // Only the error file may appear beside what the helper must not touch.
    return qb::testing::runProgramUntil(std::move(argv), std::move(env), "/dev/null", tmp.path() + "/err");
  }

  std::vector<std::string> serviceEnvironment() const {
    return {"QUILLBARROW_RUN_DIR=" + tmp.path() + "/run", "QUILLBARROW_STATE_DIR=" + tmp.path() + "/state",
            "QUILLBARROW_SOCKET=" + tmp.path() + "/run/helper.sock",
            "QUILLBARROW_SOFTETHER_DIR=" + tmp.path() + "/vpnclient"};
  }

  qb::testing::TempDir tmp{"qb-helper-user"};
};

TEST_F(HelperAsUser, RefusesToRunAndChangesNothing) {
  fs::create_directories(tmp.path() + "/vpnclient");
  std::ofstream(tmp.path() + "/vpnclient/vpn_client.config") << "kept";
  ::chmod((tmp.path() + "/vpnclient").c_str(), 0777);
  ::chmod((tmp.path() + "/vpnclient/vpn_client.config").c_str(), 0666);
  // Any QB_DHCP_HOOK but "1" is the service.
  for (const std::string hook :
       {"", "QB_DHCP_HOOK=0", "QB_DHCP_HOOK=true", "QB_DHCP_HOOK=", "QB_DHCP_HOOK= 1"}) {
    auto env = serviceEnvironment();
    if (!hook.empty()) env.push_back(hook);
    env.push_back("QUILLBARROW_LOG_LEVEL=loud");
    auto ran = run(env);
    EXPECT_EQ(ran.code, 1) << hook;
    EXPECT_NE(ran.err.find("quillbarrow-helper must run as root\n"), std::string::npos) << hook << ran.err;
    // The bad level was named, and nothing else went out.
    EXPECT_NE(ran.err.find("QUILLBARROW_LOG_LEVEL=\"loud\" is no level name"), std::string::npos) << ran.err;
  }
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(tmp.path())) entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"err", "vpnclient"}));
  EXPECT_TRUE(fs::exists(tmp.path() + "/vpnclient/vpn_client.config"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/vpnclient/lang.config"));
}

TEST_F(HelperAsUser, HookModeRunsOnlyTheHook) {
  auto env = serviceEnvironment();
  env.push_back("QB_DHCP_HOOK=1");
  auto ran = run(env, {"nonsense-event"});
  EXPECT_EQ(ran.err.find("must run as root"), std::string::npos) << ran.err;
  EXPECT_FALSE(fs::exists(tmp.path() + "/run"));
}

}  // namespace
}  // namespace qb::helper

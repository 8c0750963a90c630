// The quillbarrow-helper service in the lab's client host: a leftover VPN
// client service is ended, the socket is made with mode 0666 and answers
// "hello" and "currentStatus", and SIGINT followed by SIGTERM stops it once,
// with exit code 0, leaving no process, socket or nftables table behind.
//
// The parent test finds or makes a lab and re-runs this binary in the client
// host, where the inner test starts the service as its child.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/client/helper_client.hpp"
#include "helper/tests/integration/engine_lab_fixture.hpp"

namespace qb::helper {
namespace {

using namespace qb::helper::testing;

// The parent half of the pair. It passes the base a name prefix and the names of two lab
// variables, and its one test only starts the inner test and judges what that printed.
class HelperServiceLab : public LabParentTest {
 protected:
  HelperServiceLab() : LabParentTest("qb-helper-service-lab-", {"QB_RIG_CLIENT_PID", "QB_RIG_DIR"}) {}
};

TEST_F(HelperServiceLab, StartsServesAndStopsCleanly) {
  // The filter matches only the inner suite. This test belongs to HelperServiceLab, so the re-run
  // binary cannot select it again and recurse.
  auto ran = inLabEngineRun(env, self, "HelperServiceInLab.*");
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  // gtest also exits with 0 when a filter matches no test, so the summary line has to show that
  // one test really passed.
  EXPECT_TRUE(hasLine(ran.output, "[  PASSED  ] 1 test")) << ran.output;
}

// A file that cannot be opened gives an empty string and no error, so callers can poll a log
// before its writer has created it.
std::string serviceLabText(const std::string& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int serviceLabCount(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Starts a program with exactly the given environment and returns its pid, or -1 when the spawn
// fails. `argv[0]` must be a path, because posix_spawn does not search PATH. The caller owns the
// child and has to reap it.
pid_t serviceLabSpawn(std::vector<std::string> argv, const std::vector<std::string>& environment,
                      const std::string& errFile, const std::string& cwd = {}) {
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The pointer arrays refer to the strings in `argv` and `envCopy`, so both must stay alive and
  // unchanged until posix_spawn returns.
  std::vector<std::string> envCopy = environment;
  std::vector<char*> cenv;
  for (auto& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors are opened separately on one file. O_APPEND puts every write at the current
  // end, so the two streams do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in the order they were added, so a relative `errFile` is still resolved
  // against the parent's folder, not against `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status of `pid` within `limit`, or none.
std::optional<int> serviceLabWait(pid_t pid, std::chrono::seconds limit) {
  // The value returned is the raw waitpid status, to be read with WIFEXITED and the like. Success
  // reaps the child, so a second wait for the same pid would find nothing and run to its limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// pgrep exits with 0 when at least one process matches. The leading ^ ties the pattern to the
// start of the command line, so a process that merely mentions the path later does not count.
bool serviceLabClientRuns(const std::string& clientDir) {
  return runProgram({"/usr/bin/pgrep", "-f", "^" + clientDir + "/vpnclient execsvc"}).exitCode == 0;
}

TEST(HelperServiceInLab, StartsServesAndStops) {
  if (!inLabHost(kAttemptInLabFlag, "QB_ATTEMPT_LAB_NETNS", {"QB_RIG_DIR"})) return;
  auto facts = parseEnv(readText(fs::path(std::getenv("QB_RIG_DIR")) / "lab.env"));
  const std::string clientDir = facts["QB_RIG_VPNCLIENT_DIR"];
  // `facts[...]` yields an empty string for a missing key, and the paths built from it would then
  // start at the root folder.
  ASSERT_FALSE(clientDir.empty());
  const TempDir workDir{"qb-helper-lab", "/tmp"};
  const fs::path work = workDir.path();
  const std::string errFile = (work / "helper.log").string();
  const std::string socket = (work / "run/helper.sock").string();
  // Taken before either process starts, as the reference for the exact comparison at the end.
  const auto rulesetBefore = programOutput({"/usr/sbin/nft", "list", "ruleset"});

  // A client service left by a crashed run, and its configuration.
  const pid_t stray =
      serviceLabSpawn({clientDir + "/vpnclient", "execsvc"}, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
                      (work / "stray.log").string(), clientDir);
  ASSERT_GT(stray, 0);
  // A pid does not yet mean that the client is up. This polls up to 100 times, 50 ms apart, for
  // about 5 s.
  for (int i = 0; i < 100 && !serviceLabClientRuns(clientDir); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(serviceLabClientRuns(clientDir));
  std::ofstream(clientDir + "/vpn_client.config.bak") << "# left over\n";

  const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "quillbarrow-helper").string();
  // The list is the helper's whole environment. "lots" is no integer, which brings about the
  // fall-back to 1000 that the log is checked for below.
  const pid_t helper = serviceLabSpawn(
      {exe},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "QUILLBARROW_SOFTETHER_DIR=" + clientDir,
       "QUILLBARROW_RUN_DIR=" + (work / "run").string(), "QUILLBARROW_STATE_DIR=" + (work / "state").string(),
       "QUILLBARROW_SOCKET=" + socket, "QUILLBARROW_MANAGEMENT_PORT=" + std::to_string(kAttemptLabClientPort),
       "QUILLBARROW_LOG_LEVEL=DEBUG", "QB_DHCP_HOOK=0", "QUILLBARROW_MIN_UID=lots"},
      errFile);
  ASSERT_GT(helper, 0);
  bool listening = false;
  // Up to 600 polls of 100 ms, about a minute. The checks on the log, the socket and the table all
  // rely on start-up having got this far.
  for (int i = 0; i < 600 && !listening; ++i) {
    listening = hasLine(serviceLabText(errFile), "quillbarrow-helper listening on " + socket);
    if (!listening) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(listening) << serviceLabText(errFile);
  auto log = serviceLabText(errFile);
  EXPECT_TRUE(hasLine(log, "QUILLBARROW_MIN_UID=\"lots\" is not an integer: using 1000")) << log;
  EXPECT_TRUE(hasLine(log, "stopped a stray vpnclient from a previous run")) << log;
  // The stray is this test's own child, so whoever ends it, only this wait reaps it.
  EXPECT_TRUE(serviceLabWait(stray, 5s).has_value()) << "the stray client still runs";
  EXPECT_FALSE(fs::exists(clientDir + "/vpn_client.config.bak"));
  EXPECT_EQ(runProgram({"/usr/sbin/nft", "list", "table", "inet", NftRpcGuard::kTable}).exitCode, 0);

  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 includes the set-id and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  {
    // The block ends the client and its io_context before the signals are sent, so the stop is
    // measured without this connection open.
    boost::asio::io_context io;
    auto client = runFor(io, HelperClient::connect(socket), 10s);
    auto hello = runFor(io, client->call("hello"), 10s);
    EXPECT_TRUE(hello.is_object()) << boost::json::serialize(hello);
    auto status = runFor(io, client->call("currentStatus"), 10s);
    ASSERT_TRUE(status.is_object()) << boost::json::serialize(status);
    EXPECT_TRUE(status.as_object().contains("state")) << boost::json::serialize(status);
    runFor(io, client->close(), 10s);
  }

  // SIGINT, then SIGTERM at once: one stop, exit 0.
  const auto stopAt = std::chrono::steady_clock::now();
  ::kill(helper, SIGINT);
  // The pause gives the stop time to begin, so that SIGTERM arrives during it.
  std::this_thread::sleep_for(20ms);
  ::kill(helper, SIGTERM);
  auto status = serviceLabWait(helper, 45s);
  // The helper is killed and reaped before the assertion below can leave the test, otherwise it
  // would outlive the test.
  if (!status) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
  }
  ASSERT_TRUE(status.has_value()) << "no stop within 45 s\n" << serviceLabText(errFile);
  const auto took = std::chrono::steady_clock::now() - stopAt;
  log = serviceLabText(errFile);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << log;
  // The socket's links close within 3 s, the engine waits at most 10 s for
  // a warm-up still starting the client, and the client's stop is allowed
  // about 10 s more before its process is ended.
  EXPECT_LT(took, 30s);
  // The newline in the pattern excludes longer messages that begin the same way. Two signals must
  // still give one stop.
  EXPECT_EQ(serviceLabCount(log, "INFO  stopping\n"), 1) << log;
  EXPECT_TRUE(hasLine(log, "received SIGINT")) << log;
  EXPECT_TRUE(hasLine(log, "received SIGTERM")) << log;
  EXPECT_FALSE(hasLine(log, "unhandled error")) << log;

  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(serviceLabClientRuns(clientDir));
  EXPECT_NE(runProgram({"/usr/sbin/nft", "list", "table", "inet", NftRpcGuard::kTable}).exitCode, 0);
  EXPECT_NE(runProgram({"/usr/sbin/nft", "list", "table", "inet", NftKillSwitch::kTable}).exitCode, 0);
  // The exact comparison also catches rules left outside the two tables looked up by name.
  EXPECT_EQ(programOutput({"/usr/sbin/nft", "list", "ruleset"}), rulesetBefore);
}

}  // namespace
}  // namespace qb::helper

// The qbctl executable as a process: exit codes and the split between
// standard output and standard error, against a scripted helper that runs on
// a thread of this test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/tests/unit/ipc/client/scripted_helper.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;
using scripted::AutoHelper;
using Reply = AutoHelper::Reply;

struct QbctlProcessResult {
  int code = -1;
  std::string out;
  std::string err;
};

std::string qbctlSlurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The executable is built beside this test's.
std::string qbctlExecutable() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qbctl").string();
}

class QbctlProcessTest : public scripted::SocketTest {
 protected:
  void TearDown() override {
    stopHelper();
    scripted::SocketTest::TearDown();
  }

  // Runs qbctl with exactly this environment; a run that outlives 20 s is
  // killed and fails the test.
  QbctlProcessResult runQbctl(const std::vector<std::string>& args,
                              const std::vector<std::string>& environment) {
    const std::string outFile = dir + "/out";
    const std::string errFile = dir + "/err";
    const std::string exe = qbctlExecutable();
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    QbctlProcessResult result;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << exe << ": " << spawned;
      return result;
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "qbctl did not end";
        return result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = qbctlSlurp(outFile);
    result.err = qbctlSlurp(errFile);
    return result;
  }

  // A scripted helper on a thread of its own; its records may be read once
  // it is stopped.
  AutoHelper& startHelper(AutoHelper::Script script) {
    _helper.emplace(io, bindListener(), std::move(script));
    _helperThread = std::thread([this] { io.run(); });
    return *_helper;
  }
  void stopHelper() {
    if (!_helperThread.joinable()) return;
    io.stop();
    _helperThread.join();
  }

  std::string socketVar() const { return "QUILLBARROW_SOCKET=" + path; }

 private:
  std::optional<AutoHelper> _helper;
  std::thread _helperThread;
};

TEST_F(QbctlProcessTest, NoCommandPrintsTheUsageAndTouchesNoSocket) {
  // A socket that listens but never accepts: a connection would wait in its
  // queue.
  int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listening, 4), 0);

  auto r = runQbctl({}, {socketVar()});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: qbctl status|connect|disconnect|wait\n");
  EXPECT_LT(::accept(listening, nullptr, nullptr), 0) << "qbctl connected";
  ::close(listening);
}

TEST_F(QbctlProcessTest, AnUnknownCommandWithTheHelperDownIsUnreachable) {
  auto r = runQbctl({"frobnicate"}, {socketVar()});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "helper not reachable: No such file or directory\n");
}

TEST_F(QbctlProcessTest, AgainstAScriptedHelper) {
  if (::getuid() != 0) GTEST_SKIP() << "qbctl trusts only a helper served by root";
  auto& helper = startHelper([](const IpcRequest& r) -> Reply {
    if (r.method == "capabilities") return bj::parse(R"({"not":"a list"})");
    return bj::parse(R"({"state":"disconnected"})");
  });
  auto status = runQbctl({"status"}, {socketVar()});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "disconnected server=null since=null in=0 out=0 at=null conns=null udp=null err=null\n");
  EXPECT_EQ(status.err, "");

  auto noPassword = runQbctl({"connect", "--kill-switch"}, {socketVar(), "QB_USER=u"});
  EXPECT_EQ(noPassword.code, 64);
  EXPECT_EQ(noPassword.out, "");
  EXPECT_EQ(noPassword.err, "set QB_USER and QB_PASS\n");

  auto wrongShape = runQbctl({"capabilities"}, {socketVar()});
  EXPECT_EQ(wrongShape.code, 1);
  EXPECT_EQ(wrongShape.out, "");
  EXPECT_EQ(wrongShape.err, "capabilities: the answer is not a list\n");

  stopHelper();
  ASSERT_EQ(helper.requests().size(), 2u);
  EXPECT_EQ(helper.requests()[0].method, "currentStatus");
  EXPECT_EQ(helper.requests()[1].method, "capabilities");
}

}  // namespace
}  // namespace qb::helper

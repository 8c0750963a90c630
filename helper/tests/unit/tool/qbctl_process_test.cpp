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

#include "helper/testing/program_run.hpp"
#include "helper/tests/unit/client/scripted_helper.hpp"

namespace qb::helper {
namespace {

namespace bj = boost::json;
using scripted::AutoHelper;
using Reply = AutoHelper::Reply;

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
  qb::testing::ProgramRun runQbctl(const std::vector<std::string>& args,
                                   const std::vector<std::string>& environment) {
    std::vector<std::string> argv{qbctlExecutable()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qb::testing::runProgramUntil(std::move(argv), environment, dir + "/out", dir + "/err");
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
  const sockaddr_un addr = address();
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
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

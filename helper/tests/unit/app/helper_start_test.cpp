/*
 * Checks the steps that start and stop the helper: the root check, making the run directory,
 * clearing a left-over client, shutdown order and the feature lines for the log. Commands go to a
 * FakeCommandRunner, which returns a prepared reply and records the command line, so nothing is
 * really signalled or changed by chmod. Coroutines are driven by runFor on a local io_context, and
 * waits are recorded instead of slept. Files are real but stay in a TempDir.
 */
#include "helper/app/helper_start.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "helper/testing/fake_command_runner.hpp"
#include "helper/testing/log_capture.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::testing::runFor;
using qb::testing::TempDir;
using testing::FakeCommandRunner;
using testing::FakeReply;
using testing::LogCapture;

TEST(HelperRootCheck, OnlyIdSayingZeroIsRoot) {
  // The decision rests on the output alone. Surrounding space is trimmed, so " 0 " is root, but
  // the rest must be exactly "0", so "00" is not. The exit code is not looked at: a run that exits
  // with 1 and prints 0 still counts as root.
  const std::vector<std::pair<FakeReply, bool>> cases{
      {FakeReply::ok("0\n"), true},       {FakeReply::ok(" 0 "), true},   {FakeReply::ok("1000\n"), false},
      {FakeReply::ok(""), false},         {FakeReply::ok("00\n"), false}, {FakeReply::missing(), false},
      {FakeReply::exited(1, "0\n"), true}};
  for (const auto& [reply, root] : cases) {
    asio::io_context io;
    FakeCommandRunner runner(reply);
    EXPECT_EQ(runFor(io, runsAsRoot(runner), 5s), root) << reply.result.output;
    EXPECT_EQ(runner.lines(), std::vector<std::string>{"id -u"});
  }
}

TEST(HelperRunDirectory, MakesBothDirectoriesAndSetsTheirModes) {
  TempDir tmp("qb-run-dir");
  asio::io_context io;
  FakeCommandRunner runner(FakeReply::fail(1));  // a failing chmod does not stop the start
  // Neither a nor b exists yet, so the parents have to be made as well.
  const std::string run = tmp.path() + "/a/b/run";
  runFor(io, prepareRunDirectory(runner, run), 5s);
  EXPECT_TRUE(fs::is_directory(run + "/private"));
  EXPECT_EQ(runner.lines(), (std::vector<std::string>{"chmod 755 " + run, "chmod 700 " + run + "/private"}));
  // Again over what exists: the private folder is made private again, the
  // run folder's mode is left as it is.
  runFor(io, prepareRunDirectory(runner, run), 5s);
  // Two commands came from the first call and only one from the second.
  EXPECT_EQ(runner.lines().size(), 3u);
  EXPECT_EQ(runner.lines().back(), "chmod 700 " + run + "/private");

  // A run directory that cannot be made ends the start.
  std::ofstream(tmp.path() + "/file") << "x";
  // The parent is a plain file, so no directory can be made below it. The error travels out of the
  // coroutine through runFor.
  EXPECT_THROW(runFor(io, prepareRunDirectory(runner, tmp.path() + "/file/run"), 5s), std::exception);
}

// Gives the stray client tests a client directory, a log and a list of the waits that were asked
// for.
class HelperStrayClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dot in the name matters: read as a regular expression, vpn.client would also match the
    // look-alike folder vpnXclient used below.
    dir = tmp.path() + "/vpn.client";
    fs::create_directories(dir);
  }
  void write(const std::string& name) { std::ofstream(dir + "/" + name) << "declare root\n"; }

  // Stands in for the real wait: it notes the duration and returns at once, so a test can check
  // for 1000 ms without spending it. The result refers to the fixture and must not outlive it.
  HelperWait recordWaits() {
    return [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      waits.push_back(d);
      co_return;
    };
  }

  TempDir tmp{"qb-stray"};
  std::string dir;
  asio::io_context io;
  LogCapture log;
  std::vector<std::chrono::milliseconds> waits;
};

TEST_F(HelperStrayClient, AFoundClientIsStoppedWithOneSecondsWaitAndTheConfigurationGoes) {
  write("vpn_client.config");
  write("vpn_client.config.bak");
  FakeCommandRunner runner(FakeReply::ok());
  // This directory's client, and look-alikes: another user's program whose
  // command line names the client, and the client of a look-alike folder.
  const std::string proc = tmp.path() + "/proc";
  // Builds one process entry in a fake proc tree: a folder named after the pid with an exe link
  // and a cmdline file. The link's target need not exist.
  auto process = [&](int pid, const std::string& exe, const std::string& cmdline) {
    const std::string at = proc + "/" + std::to_string(pid);
    fs::create_directories(at);
    fs::create_symlink(exe, at + "/exe");
    std::ofstream(at + "/cmdline", std::ios::binary) << cmdline;
  };
  using namespace std::string_literals;
  // A cmdline separates its arguments with NUL bytes. The s suffix keeps them; a plain literal
  // would be cut at the first one.
  process(4242, dir + "/vpnclient", dir + "/vpnclient\0execsvc\0"s);
  process(5000, "/usr/bin/python3", "python3\0"s + dir + "/vpnclient execsvc\0"s);
  process(5001, tmp.path() + "/vpnXclient/vpnclient", tmp.path() + "/vpnXclient/vpnclient\0execsvc\0"s);
  runFor(io, stopStrayClient(runner, dir, log.log(), recordWaits(), proc), 5s);
  // Only 4242 is signalled, because its exe link is this directory's vpnclient. Process 5000
  // merely names that path in its arguments, and 5001 runs from another folder.
  EXPECT_EQ(runner.lines(), std::vector<std::string>{"kill -TERM -- 4242"});
  EXPECT_TRUE(log.has(LogLevel::info, "stopped a stray vpnclient from a previous run"));
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{1000ms});
  EXPECT_FALSE(fs::exists(dir + "/vpn_client.config"));
  EXPECT_FALSE(fs::exists(dir + "/vpn_client.config.bak"));
}

TEST_F(HelperStrayClient, NoClientMeansNoWaitAndTheConfigurationStillGoes) {
  write("vpn_client.config");
  FakeCommandRunner runner(FakeReply::fail(1));  // pkill: nothing matched
  // No process runs out of the new temporary directory, so there is nothing to signal and hence
  // nothing to wait for or to log.
  runFor(io, stopStrayClient(runner, dir, log.log(), recordWaits()), 5s);
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fs::exists(dir + "/vpn_client.config"));
  // Nothing there to delete is no failure.
  runFor(io, stopStrayClient(runner, dir, log.log(), recordWaits()), 5s);
  // A configuration that is a dangling link goes too.
  fs::create_symlink(dir + "/nowhere", dir + "/vpn_client.config");
  runFor(io, stopStrayClient(runner, dir, log.log(), recordWaits()), 5s);
  // symlink_status looks at the link itself. fs::exists would follow the dangling link and report
  // false even if the link were still there.
  EXPECT_FALSE(fs::symlink_status(dir + "/vpn_client.config").type() != fs::file_type::not_found);
}

TEST_F(HelperStrayClient, AFileThatCannotBeCheckedEndsTheStart) {
  std::ofstream(tmp.path() + "/plain") << "x";
  FakeCommandRunner runner(FakeReply::fail(1));
  // The directory handed over is a plain file. That must throw, while a directory that merely
  // lacks the configuration is accepted in the test above.
  EXPECT_THROW(runFor(io, stopStrayClient(runner, tmp.path() + "/plain", log.log(), recordWaits()), 5s),
               std::exception);
}

TEST(HelperProcessPattern, EscapesEveryRegexCharacter) {
  EXPECT_EQ(escapeProcessPattern("/opt/a.b/vpnclient execsvc"), "/opt/a\\.b/vpnclient execsvc");
  // Each of the 14 special characters gets one backslash and the letters x and y stay bare. In the
  // C++ literal every backslash is written twice.
  EXPECT_EQ(escapeProcessPattern("x^$.|?*+()[]{}\\y"), "x\\^\\$\\.\\|\\?\\*\\+\\(\\)\\[\\]\\{\\}\\\\y");
}

TEST(HelperApp, StopsOnceInOrderAndGoesOnPastAFailingStep) {
  asio::io_context io;
  LogCapture log;
  std::vector<std::string> calls;
  HelperApp::Steps steps;
  steps.stopHook = [&] { calls.push_back("hook"); };
  steps.stopIpc = [&]() -> asio::awaitable<void> {
    calls.push_back("ipc");
    throw std::runtime_error("socket gone");
    // Cannot be reached, but it makes the lambda a coroutine. The exception then appears when the
    // step is awaited, as with a real failing step, and not at the call.
    co_return;
  };
  steps.shutdownEngine = [&]() -> asio::awaitable<void> {
    calls.push_back("engine");
    co_return;
  };
  steps.removeGuard = [&]() -> asio::awaitable<void> {
    calls.push_back("guard");
    co_return;
  };
  HelperApp app(log.log(), std::move(steps));
  runFor(io, app.stop(), 5s);
  // The second stop must find the work done: the list below still has four calls and "stopping" is
  // logged once.
  runFor(io, app.stop(), 5s);
  EXPECT_TRUE(app.stopped());
  // The engine and the guard are still handled although the ipc step threw before them.
  EXPECT_EQ(calls, (std::vector<std::string>{"hook", "ipc", "engine", "guard"}));
  EXPECT_EQ(log.texts(LogLevel::info), std::vector<std::string>{"stopping"});
  EXPECT_TRUE(log.hasPrefix(LogLevel::error, "IPC server stop failed: "));
}

TEST(HelperApp, ReleasesItsServicesInReverseOrder) {
  std::vector<int> released;
  struct Noted {
    std::vector<int>* to;
    int n;
    // This also runs for the temporaries that make_shared copies from, so numbers are noted before
    // the app is gone. That is why the list is cleared inside the block.
    ~Noted() { to->push_back(n); }
  };
  {
    HelperApp app(Log{}, {},
                  {std::make_shared<Noted>(Noted{&released, 1}), std::make_shared<Noted>(Noted{&released, 2}),
                   std::make_shared<Noted>(Noted{&released, 3})});
    released.clear();  // the temporaries above
  }
  EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
}

TEST(HelperClientFeatures, LinesInOrderForEachBuild) {
  // Shortens a line to its level and first 30 characters, so the test fixes order and level but
  // not the full wording. A level other than error shows as I.
  auto texts = [](const ClientFeatureFacts& f) {
    std::vector<std::string> out;
    for (const auto& [level, text] : clientFeatureLines(f))
      out.push_back(std::string(level == LogLevel::error ? "E " : "I ") + text.substr(0, 30));
    return out;
  };
  EXPECT_EQ(
      texts({true, true, true, true, true, true}),
      (std::vector<std::string>{"I vpnclient management port: ran", "I vpnclient sends the node name ",
                                "I vpnclient runs the no-SNI tier", "I vpnclient takes a transport se"}));
  // Only the fifth fact is true here. The list grows from four lines to six, and two of them are
  // errors.
  EXPECT_EQ(
      texts({false, false, false, false, true, false}),
      (std::vector<std::string>{"I vpncmd cannot read the RPC pas", "E nothing keeps other local proc",
                                "E vpnclient/vpncmd do not both c", "I vpnclient sends no SNI on an I",
                                "I no no-SNI tier (QUILLBARROW_SN", "I vpnclient races every transpor"}));
}

}  // namespace
}  // namespace qb::helper

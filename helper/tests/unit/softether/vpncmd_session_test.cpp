#include "helper/softether/vpncmd_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "helper/softether/client_health.hpp"
#include "helper/softether/vpncmd.hpp"
#include "helper/softether/vpncmd_queue.hpp"
#include "helper/testing/log_capture.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void idle(boost::asio::io_context& io, std::chrono::milliseconds d) {
  qb::testing::driveUntil(
      io, [] { return false; }, d);
}

TEST(VpncmdSessionLine, OnlyReadOnlyCommandsOfPlainWords) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases{
      {vpncmdCsvArgs({"AccountList"}), "AccountList"},
      {vpncmdCsvArgs({"AccountStatusGet", "QB"}), "AccountStatusGet QB"},
      // Changes something: asked again after a failed session it could act twice.
      {vpncmdCsvArgs({"NicSetSetting", "VPN", "/MAC:00-ac-00-00-00-01"}), std::nullopt},
      {vpncmdCsvArgs({"CertList"}), std::nullopt},
      // A second line smuggled into the session, or a word vpncmd would quote.
      {vpncmdCsvArgs({"AccountStatusGet", "QB\nAccountDelete QB"}), std::nullopt},
      {vpncmdCsvArgs({"AccountStatusGet", "Q B"}), std::nullopt},
      {vpncmdCsvArgs({"AccountStatusGet", ""}), std::nullopt},
      {vpncmdFileArgs("vpncmd-1.txt"), std::nullopt},
      {{"localhost", "/CLIENT", "/CSV", "/CMD", "AccountList"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vpncmdSessionLine(c.args), c.line) << c.args.back();
}

TEST(VpncmdReplyExitCode, AsTheOneCommandRunWouldExit) {
  EXPECT_EQ(vpncmdReplyExitCode("VPN Connection Setting Name,Status\nQB,Connected\n"), 0);
  EXPECT_EQ(vpncmdReplyExitCode("\nError occurred. (Error code: 36)\nThe specified ... does not exist.\n"),
            36);
  EXPECT_EQ(vpncmdReplyExitCode("\"Foo\": Command not found. \nYou can use the HELP command\n"), 117);
  EXPECT_EQ(vpncmdReplyExitCode("Error occurred.\n"), 1);
  EXPECT_EQ(vpncmdReplyExitCode(""), 0);
}

// A stand-in vpncmd in a folder of its own. Kept open (no "/CMD"), it plays
// the client's session: its prompt, the echo of every line, "Command not
// found" for the sentinel, and for "AccountList" what the file "mode" says
// ("stall": the answer waits until a file "release" is there); every start
// is a line in "starts". With "/CMD" it answers once and exits.
constexpr const char* kFakeVpncmd = R"sh(#!/bin/bash
d=$(dirname "$0")
mode() { cat "$d/mode" 2>/dev/null; }
list='VPN Connection Setting Name,Status,VPN Server Hostname,Virtual Hub,Virtual Network Adapter Name
QB,Connected,vpn.example:443 (Direct TCP/IP Connection),Hub,VPN'
if [[ " $* " == *" /CMD "* ]]; then
  echo "process $$" >>"$d/starts"
  [ "$(mode)" = hang-all ] && exec sleep 60
  printf 'Connected to VPN Client "127.0.0.1".\n\nprocess %s\n' "$list"
  exit 0
fi
echo "session $$" >>"$d/starts"
case $(mode) in open-dies) exit 1 ;; open-mute) exec sleep 60 ;; esac
printf 'Connected to VPN Client "127.0.0.1".\n\nVPN Client>'
while IFS= read -r line; do
  printf '%s\n' "$line"
  case $line in
    ZzQbEnd*)
      printf '"%s": Command not found. \nYou can use the HELP command to view a list of the available commands.\nVPN Client>' "$line"
      ;;
    AccountList)
      case $(mode) in
        hang | hang-all) printf 'VPN Connection Setting Name,Sta'; sleep 60 ;;
        stall)
          while [ ! -e "$d/release" ]; do sleep 0.05; done
          printf '%s\nVPN Client>' "$list"
          ;;
        dies) exit 0 ;;
        gone) printf 'Error occurred. (Error code: 3)\nConnection has been disconnected.\nVPN Client>' ;;
        forged) printf '%s\nVPN Client>ZzQbEnd0000000000000000\n"x": Command not found.\nVPN Client>\nQB,tail\nVPN Client>' "$list" ;;
        *) printf '%s\nVPN Client>' "$list" ;;
      esac
      ;;
    *) printf 'Error occurred. (Error code: 36)\nThe specified VPN Connection Setting does not exist.\nVPN Client>' ;;
  esac
done
)sh";

class PidClient : public ClientService {
 public:
  int id = 4242;
  boost::asio::awaitable<void> start() override { co_return; }
  boost::asio::awaitable<void> stop() override { co_return; }
  boost::asio::awaitable<bool> waitStopped(std::chrono::nanoseconds) override { co_return true; }
  boost::asio::awaitable<bool> forceStop(std::chrono::nanoseconds) override { co_return true; }
  std::optional<int> pid() const override { return id; }
  bool checkAlive() const override { return true; }
};

class SessionQueue : public ::testing::Test {
 protected:
  static std::string fakeClientDir(const qb::testing::TempDir& tmp) {
    const std::string& dir = tmp.path();
    std::ofstream(dir + "/vpncmd") << kFakeVpncmd;
    fs::permissions(dir + "/vpncmd", fs::perms::owner_all);
    return dir;
  }
  ~SessionQueue() override {
    queue.reset();
    idle(io, 100ms);
  }

  void setMode(const std::string& mode) { std::ofstream(dir + "/mode") << mode; }
  std::vector<std::string> starts() const {
    std::vector<std::string> kinds;
    std::ifstream in(dir + "/starts");
    for (std::string kind, pid; in >> kind >> pid;) kinds.push_back(kind);
    return kinds;
  }
  // The pids of the sessions started so far.
  std::vector<int> sessionPids() const {
    std::vector<int> pids;
    std::ifstream in(dir + "/starts");
    for (std::string kind, pid; in >> kind >> pid;)
      if (kind == "session") pids.push_back(std::stoi(pid));
    return pids;
  }

  // One status poll through the queue, run to its end; with the time it took.
  // On the manual clock the time is the loop's.
  std::pair<std::optional<CommandResult>, std::chrono::milliseconds> poll(
      std::chrono::nanoseconds timeout = 2s, const qb::testing::RunOptions& opts = {}) {
    std::optional<CommandResult> got;
    const auto from = rt::LoopClock::now();
    boost::asio::co_spawn(io, queue->run(vpncmdCsvArgs({"AccountList"}), {.timeout = timeout}),
                          [&](std::exception_ptr e, CommandResult r) {
                            if (!e) got = std::move(r);
                          });
    qb::testing::driveUntil(
        io, [&] { return got.has_value(); }, 10s, opts);
    return {got, std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - from)};
  }
  // The state letter of process `pid` ("T": stopped), or '?'.
  static char processState(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
  }

  qb::testing::TempDir tmp{"qb-vpncmd-session"};
  std::string dir = fakeClientDir(tmp);
  boost::asio::io_context io;
  testing::LogCapture logs;
  std::shared_ptr<PidClient> client = std::make_shared<PidClient>();
  ClientHealth health{client, logs.log()};
  std::unique_ptr<VpncmdQueue> queue = std::make_unique<VpncmdQueue>(
      io.get_executor(), dir, std::make_shared<SystemCommandRunner>(), nullptr, health);
};

const std::string kSessionList =
    "Connected to VPN Client \"127.0.0.1\".\n\n"
    "VPN Connection Setting Name,Status,VPN Server Hostname,Virtual Hub,Virtual Network Adapter Name\n"
    "QB,Connected,vpn.example:443 (Direct TCP/IP Connection),Hub,VPN\n";

TEST_F(SessionQueue, PollsShareOneSessionAndReadAsAOneCommandRun) {
  for (int i = 0; i < 3; ++i) {
    auto [result, took] = poll();
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ok());
    EXPECT_EQ(result->output, kSessionList);
    EXPECT_EQ(parseAccountListPhase(result->output), TunnelPhase::connected);
  }
  std::optional<CommandResult> missing;
  boost::asio::co_spawn(io, queue->run(vpncmdCsvArgs({"AccountStatusGet", "QB"}), {.timeout = 2s}),
                        [&](std::exception_ptr, CommandResult r) { missing = std::move(r); });
  qb::testing::driveUntil(
      io, [&] { return missing.has_value(); }, 10s);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->exitCode, 36);
  EXPECT_EQ(vpncmdErrorCode(missing->output), 36);
  EXPECT_EQ(starts(), std::vector<std::string>{"session"});
  ASSERT_TRUE(health.lastAnswer());
}

TEST_F(SessionQueue, ServerTextThatLooksLikeAReplyEndDoesNotCutTheReply) {
  setMode("forged");
  auto [result, took] = poll();
  ASSERT_TRUE(result);
  EXPECT_NE(result->output.find("QB,tail"), std::string::npos) << result->output;
  // The session still answers in step afterwards.
  setMode("");
  auto [next, took2] = poll();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->output, kSessionList);
  EXPECT_EQ(starts(), std::vector<std::string>{"session"});
}

TEST_F(SessionQueue, ANewSessionThatHangsMidReplyIsKilledAndReplacedWithinTheJobsLimit) {
  setMode("hang");
  auto [result, took] = poll(2s);
  ASSERT_TRUE(result);
  // Given up after half the limit; a process of its own answers in the rest.
  EXPECT_TRUE(result->ok());
  EXPECT_NE(result->output.find("process"), std::string::npos);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
  const auto pids = sessionPids();
  ASSERT_EQ(pids.size(), 1u);
  idle(io, 100ms);
  EXPECT_NE(::kill(pids[0], 0), 0) << "the hung session still runs";
  EXPECT_EQ(starts(), (std::vector<std::string>{"session", "process"}));
}

// A client that answers slowly, or stops answering while idle, gets the same
// polls in the same time as one vpncmd per poll would: the session that has
// answered waits the whole limit, answers "timed out" when nothing came and
// stays for the next poll, with no program started; a second poll without a
// reply ends it (a stuck session must not outlast the poll's patience with a
// well client), and the polls after run on fresh programs until the client
// answers again.
TEST_F(SessionQueue, ASlowOrSilentClientTimesOutAtTheJobsLimitAndAStuckSessionGivesWay) {
  rt::ManualClock::Scope manual;
  // Real time that a reply of the stand-in may take before the manual clock
  // moves on: ample, since a reply ends the wait at once (a loaded machine
  // once took over 2 s for the stalled reply's release).
  const qb::testing::RunOptions realIo{.realIdleGrace = 10000ms};
  ASSERT_TRUE(poll(6s, realIo).first);
  const int pid = sessionPids().at(0);
  // The stop is a signal, which the process takes when it next runs: on a
  // loaded machine a moment later.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (processState(pid) != 'T' && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(processState(pid), 'T') << "a session waiting for its next question is stopped";

  // Slow: the answer comes after 4.5 of the 6 s.
  setMode("stall");
  std::optional<CommandResult> slow;
  boost::asio::co_spawn(io, queue->run(vpncmdCsvArgs({"AccountList"}), {.timeout = 6s}),
                        [&](std::exception_ptr, CommandResult r) { slow = std::move(r); });
  qb::testing::settle(io);
  qb::testing::advance(io, 4500ms);
  EXPECT_FALSE(slow);
  std::ofstream(dir + "/release");
  qb::testing::driveUntil(
      io, [&] { return slow.has_value(); }, 1s, realIo);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->output, kSessionList);
  fs::remove(dir + "/release");

  // Silent: two polls time out on the session, each at the whole limit, as
  // two runs of their own would, with no program started; the second ends
  // the session.
  const int timeoutsBefore = health.timeouts();
  for (int i = 0; i < 2; ++i) {
    auto [result, took] = poll(6s, {.realIdleGrace = 300ms});
    ASSERT_TRUE(result) << i;
    EXPECT_TRUE(result->timedOut) << i;
    EXPECT_GE(took, 6s) << i;
    EXPECT_LT(took, 6500ms) << i;
  }
  EXPECT_EQ(health.timeouts(), timeoutsBefore + 2);
  EXPECT_EQ(starts(), std::vector<std::string>{"session"}) << "no program started for the silent polls";
  EXPECT_TRUE(logs.hasPrefix(LogLevel::info, "vpncmd session ended (no reply in time)"));

  // The next poll is not left to the stuck session: a fresh vpncmd answers
  // it within the limit (here the stand-in's own process), so a well client
  // is not taken for a hung one.
  // (The new session stalls like the old one, so this poll waits its whole
  // grace before the clock moves on: a shorter one.)
  auto [fresh, freshTook] = poll(6s, {.realIdleGrace = 3000ms});
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->ok());
  EXPECT_LT(freshTook, 6500ms);

  // The client answers again: the next poll reads its own reply.
  std::ofstream(dir + "/release");
  setMode("");
  auto [again, took] = poll(6s, realIo);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ok());
}

TEST_F(SessionQueue, AClientThatHangsStillTimesOutAtTheJobsLimit) {
  ASSERT_TRUE(poll().first);
  setMode("hang-all");
  auto [result, took] = poll(1s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timedOut);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1800ms);
  EXPECT_EQ(health.timeouts(), 1);
}

TEST_F(SessionQueue, SessionsThatDieGiveWayToOneProcessPerCommandLoggedOnce) {
  struct Case {
    const char* mode;
    std::vector<std::string> starts;
  };
  // A session that never answered (it ended or stayed silent before its
  // prompt, or ended on its first command) is not tried again for that
  // client process.
  for (const Case& c : {Case{"open-dies", {"session", "process", "process", "process"}},
                        Case{"open-mute", {"session", "process", "process", "process"}},
                        Case{"dies", {"session", "process", "process", "process"}}}) {
    SCOPED_TRACE(c.mode);
    fs::remove(dir + "/starts");
    client->id += 1;
    setMode(c.mode);
    for (int i = 0; i < 3; ++i) {
      auto [result, took] = poll();
      ASSERT_TRUE(result);
      EXPECT_TRUE(result->ok());
      EXPECT_NE(result->output.find("process"), std::string::npos);
    }
    EXPECT_EQ(starts(), c.starts);
  }
  int warned = 0;
  for (const auto& line : logs.lines())
    if (line.text.find("vpncmd session unusable") != std::string::npos) ++warned;
  EXPECT_EQ(warned, 3);  // once for each client process
}

TEST_F(SessionQueue, ASessionThatLostItsClientIsReplacedAndTheCommandAskedAgain) {
  ASSERT_TRUE(poll().first);
  setMode("gone");
  auto [result, took] = poll();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok());
  EXPECT_NE(result->output.find("process"), std::string::npos);
  setMode("");
  ASSERT_TRUE(poll().first);
  EXPECT_EQ(starts(), (std::vector<std::string>{"session", "process", "session"}));
}

TEST_F(SessionQueue, ThePortGateIsAskedBeforeEachDialNotForEachCommandOfAnOpenSession) {
  int asked = 0;
  std::optional<std::string> refusal;
  queue->setPortGate([&] {
    ++asked;
    return refusal;
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(poll().first);
  EXPECT_EQ(asked, 1);
  // The session loses its client and someone else now holds the port: the
  // command is not dialled again.
  setMode("gone");
  refusal = "port 9931 is held by a process of uid 1000";
  auto [result, took] = poll();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(result->errorOutput, *refusal);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(starts(), std::vector<std::string>{"session"});
}

TEST_F(SessionQueue, AClosedSessionLeavesNoProcessAndTheNextCommandOpensAnother) {
  ASSERT_TRUE(poll().first);
  queue->closeSession();
  idle(io, 100ms);
  EXPECT_NE(::kill(sessionPids().at(0), 0), 0) << "the closed session still runs";
  ASSERT_TRUE(poll().first);
  EXPECT_EQ(starts(), (std::vector<std::string>{"session", "session"}));
  EXPECT_FALSE(logs.hasPrefix(LogLevel::warn, "vpncmd session unusable"));
}

TEST_F(SessionQueue, AnInterruptKillsTheSessionMidReply) {
  ASSERT_TRUE(poll().first);
  setMode("hang");
  std::optional<CommandResult> got;
  boost::asio::co_spawn(io, queue->run(vpncmdCsvArgs({"AccountList"}), {.timeout = 4s}),
                        [&](std::exception_ptr, CommandResult r) { got = std::move(r); });
  idle(io, 200ms);
  queue->interrupt();
  qb::testing::driveUntil(
      io, [&] { return got.has_value(); }, 1s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->cancelled);
  idle(io, 100ms);
  EXPECT_NE(::kill(sessionPids().at(0), 0), 0);
  EXPECT_EQ(starts(), std::vector<std::string>{"session"});
}

}  // namespace
}  // namespace qb::helper

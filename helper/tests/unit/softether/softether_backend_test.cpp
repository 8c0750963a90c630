/*
 * Tests the backend's queue of vpncmd runs without starting a process. Jobs go through _vpncmd or
 * _reserve, and FakeRunner holds each run open until the test answers it, its limit passes or it
 * is cancelled. Time comes from a manual clock: settle lets the ready coroutines run, advance
 * moves the time, and results are read from slots afterwards. The tests cover order, deadlines,
 * interruption, reserved places, the health state drawn from the answers, and the password file
 * argument.
 */
#include "helper/softether/softether_backend.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "helper/softether/vpncmd.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;

// Runs nothing: each run waits until the test answers it, its limit passes or it is cancelled.
class FakeRunner : public CommandRunner {
 public:
  // Shared between the list and the suspended run, so the test can complete the answer while the
  // coroutine still waits on it.
  struct Call {
    std::string executable;
    std::vector<std::string> args;
    RunOptions options;
    rt::Completer<CommandResult> answer;
  };
  // Finished runs stay in the list, so an index is the order of starting and its size shows how
  // many jobs ever reached the runner.
  std::vector<std::shared_ptr<Call>> calls;
  int running = 0;
  int mostAtOnce = 0;

  boost::asio::awaitable<CommandResult> run(std::string executable, std::vector<std::string> args,
                                            RunOptions options) override {
    using namespace boost::asio::experimental::awaitable_operators;
    auto call = std::make_shared<Call>(Call{std::move(executable), std::move(args), options, {}});
    calls.push_back(call);
    // Counted before the first wait, so two overlapping runs would lift the peak to 2.
    mostAtOnce = std::max(mostAtOnce, ++running);
    // Without a token in the options a fresh one takes its place; nobody cancels it, so that
    // branch just never ends the wait.
    rt::CancelToken cancel = options.cancel.value_or(rt::CancelToken());
    rt::Timer limit(co_await boost::asio::this_coro::executor, options.timeout);
    // The first of the three to finish ends the wait, and the index tells which: 0 answered, 1
    // limit passed, 2 cancelled. Reordering the operands means changing the checks below too.
    auto r = co_await (call->answer.wait() || limit.async_wait(boost::asio::use_awaitable) || cancel.wait());
    --running;
    CommandResult result;
    if (r.index() == 0) {
      result = std::get<0>(r);
    } else {
      result.exitCode = -1;
      result.timedOut = r.index() == 1;
      result.cancelled = r.index() == 2;
    }
    co_return result;
  }
  boost::asio::awaitable<std::shared_ptr<ManagedProcess>> start(std::string, std::vector<std::string>,
                                                                LineHandler, StartOptions) override {
    throw std::logic_error("not used");
  }
  // Index i must belong to a run that has started, otherwise at() throws. The waiting coroutine
  // goes on only when the test settles the io context afterwards.
  void answer(std::size_t i, int exitCode, std::string out) {
    CommandResult r;
    r.exitCode = exitCode;
    r.stdout = std::move(out);
    calls.at(i)->answer.complete(r);
  }
};

class Backend : public SoftEtherBackend {
 public:
  using SoftEtherBackend::_awaitJob;
  using SoftEtherBackend::_generation;
  using SoftEtherBackend::_lastAnswer;
  using SoftEtherBackend::_lastTimedOut;
  using SoftEtherBackend::_needsRestart;
  using SoftEtherBackend::_reserve;
  using SoftEtherBackend::_timeouts;
  using SoftEtherBackend::_vpncmd;
  using SoftEtherBackend::SoftEtherBackend;
};

class JobQueue : public ::testing::Test {
 protected:
  // The backend takes the executor and the runner, so it has to be declared after both: members
  // are built in the order of their declaration, not of this list.
  JobQueue()
      : runner(std::make_shared<FakeRunner>()), backend(io.get_executor(), "/opt/qb/vpnclient", runner) {}

  // Starts a vpncmd call in the background; its result lands in the returned slot.
  std::shared_ptr<std::optional<CommandResult>> queue(std::vector<std::string> words, VpncmdCall call = {}) {
    // The slot stays empty while the job is unfinished and also when it ends with an exception, so
    // has_value() means a result really came back. The callback shares ownership and may outlive
    // the test's copy.
    auto slot = std::make_shared<std::optional<CommandResult>>();
    boost::asio::co_spawn(io, backend._vpncmd(vpncmdCsvArgs(words), call),
                          [slot](std::exception_ptr e, CommandResult r) {
                            if (!e) *slot = std::move(r);
                          });
    return slot;
  }
  // Like queue, but for a job that already holds its place through _reserve.
  std::shared_ptr<std::optional<CommandResult>> await(std::shared_ptr<VpncmdJob> job) {
    auto slot = std::make_shared<std::optional<CommandResult>>();
    boost::asio::co_spawn(io, backend._awaitJob(job), [slot](std::exception_ptr e, CommandResult r) {
      if (!e) *slot = std::move(r);
    });
    return slot;
  }

  // Declared first so that the manual clock is in force before the backend and its timers exist.
  rt::ManualClock::Scope clock;
  boost::asio::io_context io;
  std::shared_ptr<FakeRunner> runner;
  Backend backend;
};

TEST_F(JobQueue, RunsOneAtATimeInOrder) {
  auto a = queue({"NicList"});
  auto b = queue({"AccountList"});
  auto c = queue({"CertList"});
  testing::settle(io);
  // Three jobs are queued but only one has reached the runner; each of the others needs the answer
  // before it.
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0]->executable, "/opt/qb/vpnclient/vpncmd");
  EXPECT_EQ(runner->calls[0]->args.back(), "NicList");
  EXPECT_EQ(runner->calls[0]->options.workingDirectory, "/opt/qb/vpnclient");
  EXPECT_EQ(runner->calls[0]->options.timeout, kVpncmdTimeout);
  runner->answer(0, 0, "Connected to VPN Client \"localhost\".\n");
  testing::settle(io);
  ASSERT_TRUE(a->has_value());
  ASSERT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[1]->args.back(), "AccountList");
  runner->answer(1, 0, "");
  testing::settle(io);
  runner->answer(2, 0, "");
  testing::settle(io);
  EXPECT_TRUE(b->has_value() && c->has_value());
  EXPECT_EQ(runner->calls[2]->args.back(), "CertList");
  EXPECT_EQ(runner->mostAtOnce, 1);
}

TEST_F(JobQueue, DeadlinePassingWhileAnotherRunsNeverStarts) {
  auto a = queue({"NicList"});
  auto late = queue({"AccountList"}, VpncmdCall{.deadline = rt::LoopClock::now() + 2s});
  testing::settle(io);
  // Passes the 2 s deadline of the waiting job while the first run is still open. Since that job
  // never started, it ends as cancelled, not as timed out, and the runner sees no second call.
  testing::advance(io, 3s);
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ((*late)->exitCode, -1);
  EXPECT_EQ((*late)->stderr, "not started within its window");
  EXPECT_TRUE((*late)->cancelled);
  EXPECT_FALSE((*late)->timedOut);
  runner->answer(0, 0, "");
  testing::settle(io);
  EXPECT_EQ(runner->calls.size(), 1u);

  // A deadline nearer than the time-out becomes the run's limit.
  auto soon = queue({"CertList"}, VpncmdCall{.deadline = rt::LoopClock::now() + 3s});
  testing::settle(io);
  ASSERT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[1]->options.timeout, 3s);
  // This job did start, so passing its 3 s limit counts as a time-out, unlike the job above.
  testing::advance(io, 4s);
  ASSERT_TRUE(soon->has_value());
  EXPECT_TRUE((*soon)->timedOut);
}

TEST_F(JobQueue, InterruptDropsWaitingJobsAndKillsTheRunningOne) {
  auto running = queue({"AccountConnect", "QB"});
  auto w1 = queue({"A"});
  auto w2 = queue({"B"});
  // A deadline still 60 s away doesn't save a waiting job from being dropped.
  auto w3 = queue({"C"}, VpncmdCall{.deadline = rt::LoopClock::now() + 60s});
  testing::settle(io);
  auto generation = backend._generation;
  backend.interrupt();
  testing::settle(io);
  for (auto& w : {w1, w2, w3}) {
    ASSERT_TRUE(w->has_value());
    EXPECT_EQ((*w)->stderr, "dropped");
    EXPECT_TRUE((*w)->cancelled);
    EXPECT_EQ((*w)->exitCode, -1);
  }
  ASSERT_TRUE(running->has_value());
  EXPECT_TRUE((*running)->cancelled);
  EXPECT_EQ(backend._generation, generation + 1);
  // Only the running job ever got to the runner; the three waiting ones ended inside the queue.
  EXPECT_EQ(runner->calls.size(), 1u);
  EXPECT_FALSE(backend._needsRestart);  // cancelled runs say nothing about the client
}

TEST_F(JobQueue, PreemptingJobGoesFirstAfterTheCancelledRunEnds) {
  auto running = queue({"AccountConnect", "QB"});
  auto waiting = queue({"AccountList"});
  testing::settle(io);
  // Preempting cancels the open run and drops what waits, so the disconnect is the second call and
  // AccountList never runs.
  auto disconnect = queue({"AccountDisconnect", "QB"}, VpncmdCall{.preempt = true});
  testing::settle(io);
  EXPECT_TRUE((*running)->cancelled);
  EXPECT_EQ((*waiting)->stderr, "dropped");
  ASSERT_EQ(runner->calls.size(), 2u);
  EXPECT_EQ(runner->calls[1]->args.back(), "QB");
  // The arguments are localhost, /CLIENT, /CSV, /CMD and then the command, which puts its first
  // word at index 4.
  EXPECT_EQ(runner->calls[1]->args[4], "AccountDisconnect");
  runner->answer(1, 0, "");
  testing::settle(io);
  EXPECT_TRUE(disconnect->has_value() && (*disconnect)->ok());
}

TEST_F(JobQueue, ReservedJobHoldsTheQueueUntilFilledOrAbandoned) {
  // Takes a place in the queue before the command is known. The 6 s limit the run itself: 30 s
  // pass before fill, and the run still gets the full 6 s.
  auto first = backend._reserve(6s);
  auto firstResult = await(first);
  auto later = queue({"AccountList"});
  testing::settle(io);
  testing::advance(io, 30s);
  EXPECT_TRUE(runner->calls.empty());
  first->fill(vpncmdCsvArgs({"AccountDisconnect", "QB"}));
  testing::settle(io);
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0]->options.timeout, 6s);
  runner->answer(0, 0, "");
  testing::settle(io);
  EXPECT_TRUE(firstResult->has_value());
  ASSERT_EQ(runner->calls.size(), 2u);
  runner->answer(1, 0, "");
  testing::settle(io);
  EXPECT_TRUE(later->has_value());

  auto abandoned = backend._reserve(6s);
  auto abandonedResult = await(abandoned);
  auto after = queue({"NicList"});
  testing::settle(io);
  // Giving up the place must finish the waiting caller and free the queue. No command runs for it,
  // so NicList becomes the third call after the two above.
  abandoned->abandon();
  testing::settle(io);
  ASSERT_TRUE(abandonedResult->has_value());
  EXPECT_EQ((*abandonedResult)->stderr, "abandoned");
  EXPECT_FALSE((*abandonedResult)->cancelled);
  EXPECT_EQ(runner->calls.size(), 3u);
  runner->answer(2, 0, "");
  testing::settle(io);
  EXPECT_TRUE(after->has_value());
}

TEST_F(JobQueue, HealthFollowsConnectedToVpnClient) {
  auto answered = queue({"AccountList"});
  testing::settle(io);
  // An error code still proves that the client is alive, because the "Connected to VPN Client"
  // line came first; only the command failed.
  runner->answer(0, 1, "Connected to VPN Client \"localhost\".\nError occurred. (Error code: 36)\n");
  testing::settle(io);
  ASSERT_TRUE(answered->has_value());
  EXPECT_FALSE(backend._needsRestart);
  // Exact equality works because the manual clock stands still until the test advances it.
  EXPECT_EQ(backend._lastAnswer, rt::LoopClock::now());

  auto slow = queue({"AccountList"}, VpncmdCall{.timeout = kVpncmdStatusTimeout});
  testing::settle(io);
  testing::advance(io, 7s);
  ASSERT_TRUE(slow->has_value() && (*slow)->timedOut);
  auto slow2 = queue({"AccountList"}, VpncmdCall{.timeout = kVpncmdStatusTimeout});
  testing::settle(io);
  testing::advance(io, 7s);
  EXPECT_TRUE(backend._lastTimedOut);
  // Two time-outs in a row are counted but don't ask for a restart by themselves.
  EXPECT_EQ(backend._timeouts, 2);
  EXPECT_FALSE(backend._needsRestart);

  auto back = queue({"NicList"});
  testing::settle(io);
  // Index 3, since the two timed-out runs also count as calls. One good answer clears both
  // time-out fields.
  runner->answer(3, 0, "Connected to VPN Client \"localhost\".\n");
  testing::settle(io);
  EXPECT_FALSE(backend._lastTimedOut);
  EXPECT_EQ(backend._timeouts, 0);

  auto refused = queue({"NicList"});
  testing::settle(io);
  // Here the connected line is missing from a run that did finish, which is what sets
  // _needsRestart.
  runner->answer(4, 1, "Error occurred. (Error code: 1)\n");
  testing::settle(io);
  EXPECT_TRUE(backend._needsRestart);
}

TEST_F(JobQueue, PasswordFileJoinsEveryRunOnceInForce) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qb-backend-" + std::to_string(::getpid()));
  auto logger = std::make_shared<HelperLogger>(std::make_shared<Redactor>(), [](const std::string&) {});
  auto auth = std::make_shared<ClientRpcAuth>(
      "/opt/qb/vpnclient", std::make_shared<PosixSecretFiles>((dir / "private").string()), logger);
  Backend withAuth(io.get_executor(), "/opt/qb/vpnclient", runner, auth);
  // Before adopt() the arguments pass through unchanged; afterwards the password file goes in at
  // index 2, between /CLIENT and /CSV.
  EXPECT_EQ(withAuth._withPasswordFile(vpncmdCsvArgs({"NicList"})), vpncmdCsvArgs({"NicList"}));
  auth->adopt();
  EXPECT_EQ(withAuth._withPasswordFile(vpncmdCsvArgs({"NicList"})),
            (std::vector<std::string>{"localhost", "/CLIENT",
                                      "/PASSWORDFILE:" + (dir / "private").string() + "/rpc-password", "/CSV",
                                      "/CMD", "NicList"}));
  // Arguments that don't have the vpncmd form are left alone even with the password in force.
  EXPECT_EQ(withAuth._withPasswordFile({"a", "b"}), (std::vector<std::string>{"a", "b"}));
  auto slot = std::make_shared<std::optional<CommandResult>>();
  // Goes through the real queue with a script file instead of a single command, to show that
  // _vpncmd adds the argument itself.
  boost::asio::co_spawn(io, withAuth._vpncmd(vpncmdFileArgs("s.txt")),
                        [slot](std::exception_ptr, CommandResult r) { *slot = r; });
  testing::settle(io);
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0]->args[2], "/PASSWORDFILE:" + (dir / "private").string() + "/rpc-password");
  runner->answer(0, 0, "");
  testing::settle(io);
  EXPECT_TRUE(slot->has_value());
}

}  // namespace
}  // namespace qb::helper

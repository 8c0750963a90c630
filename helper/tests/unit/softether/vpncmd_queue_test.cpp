/*
 * Drives a VpncmdQueue over a fake command runner and a manual clock, so order, limits and
 * cancellation are tested without real processes or real waiting. Calls are spawned onto one io
 * context and do nothing until the loop is driven. After that the test answers the held runs by
 * their index in the runner's list, and each result lands in a shared slot. The queue also reports
 * to a ClientHealth, which the tests read to see what a finished run says about the client.
 */
#include "helper/softether/vpncmd_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>

#include "helper/softether/vpncmd.hpp"
#include "helper/testing/fake_command_runner.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;

using testing::FakeCommandRunner;
using testing::FakeReply;

// Member order matters: the queue is built from the io context, the runner and the health record,
// so it is declared after them and destroyed before them. The manual clock comes first, so it is
// in force for the whole life of the others.
class JobQueue : public ::testing::Test {
 protected:
  JobQueue()
      : runner(std::make_shared<FakeCommandRunner>(FakeReply::hold())),
        jobs(io.get_executor(), "/opt/qb/vpnclient", runner, nullptr, health) {}

  // Starts a vpncmd call in the background; its result lands in the returned slot.
  std::shared_ptr<std::optional<CommandResult>> queue(std::vector<std::string> words, VpncmdCall call = {}) {
    // The completion handler shares ownership of the slot, so it can still write after the
    // caller's copy is gone. An exception leaves the slot empty, which a test then sees as a call
    // without a result.
    auto slot = std::make_shared<std::optional<CommandResult>>();
    boost::asio::co_spawn(io, jobs.run(vpncmdCsvArgs(words), call),
                          [slot](std::exception_ptr e, CommandResult r) {
                            if (!e) *slot = std::move(r);
                          });
    return slot;
  }
  std::shared_ptr<std::optional<CommandResult>> await(std::shared_ptr<VpncmdJob> job) {
    auto slot = std::make_shared<std::optional<CommandResult>>();
    boost::asio::co_spawn(io, jobs.awaitJob(job), [slot](std::exception_ptr e, CommandResult r) {
      if (!e) *slot = std::move(r);
    });
    return slot;
  }

  rt::ManualClock::Scope clock;
  boost::asio::io_context io;
  // Every run waits until the test answers it, its limit passes or it is cancelled.
  std::shared_ptr<FakeCommandRunner> runner;
  ClientHealth health{nullptr, Log()};
  VpncmdQueue jobs;
};

// Three calls are queued before the loop runs, yet only the first reaches the runner, since its
// held reply keeps the queue busy. Each release lets exactly one more start, in the order of
// queueing.
TEST_F(JobQueue, RunsOneAtATimeInOrder) {
  auto a = queue({"NicList"});
  auto b = queue({"AccountList"});
  auto c = queue({"CertList"});
  qb::testing::settle(io);
  ASSERT_EQ(runner->runs.size(), 1u);
  EXPECT_EQ(runner->runs[0]->program, "/opt/qb/vpnclient/vpncmd");
  EXPECT_EQ(runner->runs[0]->args.back(), "NicList");
  EXPECT_EQ(runner->runs[0]->options.workingDirectory, "/opt/qb/vpnclient");
  EXPECT_EQ(runner->runs[0]->options.timeout, kVpncmdTimeout);
  runner->release(0, FakeReply::exited(0, "Connected to VPN Client \"localhost\".\n"));
  qb::testing::settle(io);
  ASSERT_TRUE(a->has_value());
  ASSERT_EQ(runner->runs.size(), 2u);
  EXPECT_EQ(runner->runs[1]->args.back(), "AccountList");
  runner->release(1, FakeReply::exited(0, ""));
  qb::testing::settle(io);
  runner->release(2, FakeReply::exited(0, ""));
  qb::testing::settle(io);
  EXPECT_TRUE(b->has_value() && c->has_value());
  EXPECT_EQ(runner->runs[2]->args.back(), "CertList");
  EXPECT_EQ(runner->mostAtOnce(), 1);
}

// The first run is held past the second call's deadline: 2 s allowed, 3 s elapsed. The late call
// is answered while the first still runs, and is marked cancelled, not timed out, because no
// program was started for it.
TEST_F(JobQueue, DeadlinePassingWhileAnotherRunsNeverStarts) {
  auto a = queue({"NicList"});
  auto late = queue({"AccountList"}, VpncmdCall{.deadline = rt::LoopClock::now() + 2s});
  qb::testing::settle(io);
  qb::testing::advance(io, 3s);
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ((*late)->exitCode, -1);
  EXPECT_EQ((*late)->errorOutput, "not started within its window");
  EXPECT_TRUE((*late)->cancelled);
  EXPECT_FALSE((*late)->timedOut);
  runner->release(0, FakeReply::exited(0, ""));
  qb::testing::settle(io);
  // Freeing the queue does not bring the expired call back.
  EXPECT_EQ(runner->runs.size(), 1u);

  // A deadline nearer than the time-out becomes the run's limit.
  auto soon = queue({"CertList"}, VpncmdCall{.deadline = rt::LoopClock::now() + 3s});
  qb::testing::settle(io);
  ASSERT_EQ(runner->runs.size(), 2u);
  EXPECT_EQ(runner->runs[1]->options.timeout, 3s);
  // This call did start, so passing its 3 s limit is reported as a time-out, unlike the call that
  // never ran.
  qb::testing::advance(io, 4s);
  ASSERT_TRUE(soon->has_value());
  EXPECT_TRUE((*soon)->timedOut);
}

// An interrupt answers every waiting call with "dropped", including one whose deadline is still 60
// s away, and cancels the run in progress. The generation rises by one for the whole interrupt,
// not once for each dropped job.
TEST_F(JobQueue, InterruptDropsWaitingJobsAndKillsTheRunningOne) {
  auto running = queue({"AccountConnect", "QB"});
  auto w1 = queue({"A"});
  auto w2 = queue({"B"});
  auto w3 = queue({"C"}, VpncmdCall{.deadline = rt::LoopClock::now() + 60s});
  qb::testing::settle(io);
  auto generation = jobs.generation();
  jobs.interrupt();
  qb::testing::settle(io);
  for (auto& w : {w1, w2, w3}) {
    ASSERT_TRUE(w->has_value());
    EXPECT_EQ((*w)->errorOutput, "dropped");
    EXPECT_TRUE((*w)->cancelled);
    EXPECT_EQ((*w)->exitCode, -1);
  }
  ASSERT_TRUE(running->has_value());
  EXPECT_TRUE((*running)->cancelled);
  EXPECT_EQ(jobs.generation(), generation + 1);
  EXPECT_EQ(runner->runs.size(), 1u);
  EXPECT_FALSE(health.needsRestart());  // cancelled runs say nothing about the client
}

// Preempting acts like an interrupt followed by the new job: the running call is cancelled, the
// waiting one is dropped, and the disconnect becomes the second run.
TEST_F(JobQueue, PreemptingJobGoesFirstAfterTheCancelledRunEnds) {
  auto running = queue({"AccountConnect", "QB"});
  auto waiting = queue({"AccountList"});
  qb::testing::settle(io);
  auto disconnect = queue({"AccountDisconnect", "QB"}, VpncmdCall{.preempt = true});
  qb::testing::settle(io);
  EXPECT_TRUE((*running)->cancelled);
  EXPECT_EQ((*waiting)->errorOutput, "dropped");
  ASSERT_EQ(runner->runs.size(), 2u);
  EXPECT_EQ(runner->runs[1]->args.back(), "QB");
  EXPECT_EQ(runner->runs[1]->args[4], "AccountDisconnect");
  runner->release(1, FakeReply::exited(0, ""));
  qb::testing::settle(io);
  EXPECT_TRUE(disconnect->has_value() && (*disconnect)->ok());
}

// A reserved job takes its place in the queue before its arguments are known, and later calls wait
// behind it.
TEST_F(JobQueue, ReservedJobHoldsTheQueueUntilFilledOrAbandoned) {
  auto first = jobs.reserve(6s);
  auto firstResult = await(first);
  auto later = queue({"AccountList"});
  qb::testing::settle(io);
  // The 30 s spent unfilled do not use up the 6 s limit: the run still gets the full 6 s once it
  // is filled.
  qb::testing::advance(io, 30s);
  EXPECT_TRUE(runner->runs.empty());
  first->fill(vpncmdCsvArgs({"AccountDisconnect", "QB"}));
  qb::testing::settle(io);
  ASSERT_EQ(runner->runs.size(), 1u);
  EXPECT_EQ(runner->runs[0]->options.timeout, 6s);
  runner->release(0, FakeReply::exited(0, ""));
  qb::testing::settle(io);
  EXPECT_TRUE(firstResult->has_value());
  ASSERT_EQ(runner->runs.size(), 2u);
  runner->release(1, FakeReply::exited(0, ""));
  qb::testing::settle(io);
  EXPECT_TRUE(later->has_value());

  auto abandoned = jobs.reserve(6s);
  auto abandonedResult = await(abandoned);
  auto after = queue({"NicList"});
  qb::testing::settle(io);
  abandoned->abandon();
  qb::testing::settle(io);
  ASSERT_TRUE(abandonedResult->has_value());
  EXPECT_EQ((*abandonedResult)->errorOutput, "abandoned");
  // Abandoning gives a result of its own kind: not cancelled, and told apart by its error text.
  EXPECT_FALSE((*abandonedResult)->cancelled);
  // Two runs came before and NicList is the third, so the abandoned job started no program.
  EXPECT_EQ(runner->runs.size(), 3u);
  runner->release(2, FakeReply::exited(0, ""));
  qb::testing::settle(io);
  EXPECT_TRUE(after->has_value());
}

// What counts as an answer is the "Connected to VPN Client" line, not the exit code: error 36
// after that line still shows a client that responds.
TEST_F(JobQueue, HealthFollowsConnectedToVpnClient) {
  auto answered = queue({"AccountList"});
  qb::testing::settle(io);
  runner->release(
      0, FakeReply::exited(1, "Connected to VPN Client \"localhost\".\nError occurred. (Error code: 36)\n"));
  qb::testing::settle(io);
  ASSERT_TRUE(answered->has_value());
  EXPECT_FALSE(health.needsRestart());
  EXPECT_EQ(health.lastAnswer(), rt::LoopClock::now());

  auto slow = queue({"AccountList"}, VpncmdCall{.timeout = kVpncmdStatusTimeout});
  qb::testing::settle(io);
  // 7 s is past the status limit, so the held run times out. Two in a row are counted, but do not
  // yet ask for a restart.
  qb::testing::advance(io, 7s);
  ASSERT_TRUE(slow->has_value() && (*slow)->timedOut);
  auto slow2 = queue({"AccountList"}, VpncmdCall{.timeout = kVpncmdStatusTimeout});
  qb::testing::settle(io);
  qb::testing::advance(io, 7s);
  EXPECT_TRUE(health.lastTimedOut());
  EXPECT_EQ(health.timeouts(), 2);
  EXPECT_FALSE(health.needsRestart());

  auto back = queue({"NicList"});
  qb::testing::settle(io);
  // Runs 1 and 2 were the time-outs, so this one has index 3. One answer sets the count back to
  // zero.
  runner->release(3, FakeReply::exited(0, "Connected to VPN Client \"localhost\".\n"));
  qb::testing::settle(io);
  EXPECT_FALSE(health.lastTimedOut());
  EXPECT_EQ(health.timeouts(), 0);

  auto refused = queue({"NicList"});
  qb::testing::settle(io);
  // A failure without the connected line means the client was not reached, and a single one is
  // enough to ask for a restart.
  runner->release(4, FakeReply::exited(1, "Error occurred. (Error code: 1)\n"));
  qb::testing::settle(io);
  EXPECT_TRUE(health.needsRestart());
}

// The password argument appears only after adopt(). Before that the list passes through unchanged.
TEST_F(JobQueue, PasswordFileJoinsEveryRunOnceInForce) {
  qb::testing::TempDir tmp{"qb-backend"};
  const std::filesystem::path dir = tmp.path();
  auto auth = std::make_shared<ClientRpcAuth>(
      "/opt/qb/vpnclient", std::make_shared<PosixSecretFiles>((dir / "private").string()), Log());
  VpncmdQueue withAuth(io.get_executor(), "/opt/qb/vpnclient", runner, auth, health);
  EXPECT_EQ(withAuth.withPasswordFile(vpncmdCsvArgs({"NicList"})), vpncmdCsvArgs({"NicList"}));
  auth->adopt();
  EXPECT_EQ(withAuth.withPasswordFile(vpncmdCsvArgs({"NicList"})),
            (std::vector<std::string>{"127.0.0.1", "/CLIENT",
                                      "/PASSWORDFILE:" + (dir / "private").string() + "/rpc-password", "/CSV",
                                      "/CMD", "NicList"}));
  // A list without the usual leading words is left as it is.
  EXPECT_EQ(withAuth.withPasswordFile({"a", "b"}), (std::vector<std::string>{"a", "b"}));
  auto slot = std::make_shared<std::optional<CommandResult>>();
  // The script-file form gets the argument at index 2 as well, here through run() itself.
  boost::asio::co_spawn(io, withAuth.run(vpncmdFileArgs("s.txt")),
                        [slot](std::exception_ptr, CommandResult r) { *slot = r; });
  qb::testing::settle(io);
  ASSERT_EQ(runner->runs.size(), 1u);
  EXPECT_EQ(runner->runs[0]->args[2], "/PASSWORDFILE:" + (dir / "private").string() + "/rpc-password");
  runner->release(0, FakeReply::exited(0, ""));
  qb::testing::settle(io);
  EXPECT_TRUE(slot->has_value());
}

}  // namespace
}  // namespace qb::helper

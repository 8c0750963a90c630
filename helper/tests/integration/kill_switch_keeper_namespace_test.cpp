// The engine's kill switch (the keeper over the real nftables kill switch
// and the real intent files) against the kernel, inside network namespaces
// that each test makes and always removes: what its block lets out, and what
// a process killed half-way through engaging it leaves for the next start.
//
//   client: eth0 198.51.100.10 ---------- peer: eth0p 198.51.100.1, and the
//                                                targets 203.0.113.7 and .8
//           vpn_vpn 100.96.0.2 ---------- peer: tunp 100.96.0.1

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "helper/engine/kill_switch/file_kill_switch_store.hpp"
#include "helper/engine/kill_switch/kill_switch_keeper.hpp"
#include "helper/platform/linux/firewall/nft_kill_switch.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/integration/socket_probes.hpp"
#include "process/find_executable.hpp"
#include "process/system_command_runner.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;
namespace fs = std::filesystem;

// One prefix names both namespaces and the temporary directories of these tests.
const std::string kKeeperRun = runPrefix("qbksk");

// The two namespaces of the drawing above.
struct KeeperNets : ClientAndPeer {
  KeeperNets() : ClientAndPeer(kKeeperRun + "c", kKeeperRun + "p") {
    peer.ip({"addr", "add", "203.0.113.7/32", "dev", "eth0p"});
    peer.ip({"addr", "add", "203.0.113.8/32", "dev", "eth0p"});
    // Both targets lie outside the link's own 198.51.100.x addresses and share this one route, so
    // a difference between .7 and .8 comes from the block and not from routing.
    client.ip({"route", "add", "203.0.113.0/24", "via", "198.51.100.1"});
  }
};

// The store as the service builds it, in `stateDir`.
std::shared_ptr<FileKillSwitchStore> keeperStore(const std::string& stateDir) {
  // The store is handed the ruleset builder along with its two paths, so it can turn the rules of
  // an intent into nft text without knowing the kill switch itself.
  return std::make_shared<FileKillSwitchStore>(stateDir + "/killswitch-intent.json",
                                               stateDir + "/killswitch.nft",
                                               [](const KillSwitchRules& r) { return buildNftRuleset(r); });
}

// The state directory here must be the one given to `keeperStore`, so that the kill switch and the
// store work on the same files.
LinuxPaths keeperPaths(const TempDir& dir) {
  return LinuxPaths::forDirectories(dir.path() + "/run", dir.path() + "/state");
}

// nft lists the tables of the network namespace it runs in, so call this from inside the client's
// namespace. Only the output is searched: a listing without the name counts as no table.
bool ourTableExists() {
  return runProgram({"nft", "list", "tables"}).output.find(NftKillSwitch::kTable) != std::string::npos;
}

const KillSwitchRules kKeeperRules{"vpn_vpn", {"203.0.113.7"}, std::nullopt};

KillSwitchKeeper::Hosts keeperHosts() {
  KillSwitchKeeper::Hosts hosts;
  hosts["vpn.example.net"] = {"203.0.113.7"};
  return hosts;
}

// Receivers on the peer for the allowed address, another one and the far
// end of the tunnel; made from inside the client's child.
struct KeeperTargets {
  Target allowed{"203.0.113.7", 5000, {}};
  Target other{"203.0.113.8", 5000, {}};
  Target tunnel{"100.96.0.1", 5000, {}};

  // A socket belongs to the network namespace it was made in, and a thread can change its
  // namespace alone. The receivers are therefore bound on a thread in the peer, while the caller
  // stays in the client and sends from there.
  explicit KeeperTargets(const Netns& peer) {
    onThreadIn(peer.name(), [&] {
      for (Target* t : {&allowed, &other, &tunnel}) t->fd = boundSocket(SOCK_DGRAM, t->ip, t->port);
    });
  }
};

class KeeperNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!findExecutable("nft") || !findExecutable("ip")) GTEST_SKIP() << "needs nft and ip";
  }
};

TEST_F(KeeperNamespace, TheEnginesBlockLetsOnlyTheServersAndTheTunnelOutAndItsRemovalLeavesNothing) {
  KeeperNets nets;
  TempDir dir{kKeeperRun};
  inNamespace(nets.client, [&] {
    KeeperTargets targets(nets.peer);
    boost::asio::io_context io;
    LogCapture log;
    auto runner = std::make_shared<SystemCommandRunner>();
    KillSwitchKeeper keeper(std::make_shared<NftKillSwitch>(runner, keeperPaths(dir)),
                            keeperStore(dir.path() + "/state"), log.log());

    // Shows that this address is reachable at first; without it, the failure expected under the
    // block could come from a broken network.
    EXPECT_TRUE(udpPasses(targets.other)) << "before the block";
    EXPECT_TRUE(runFor(io, keeper.engage(kKeeperRules, keeperHosts()), 30s));
    EXPECT_TRUE(ourTableExists());
    EXPECT_TRUE(udpPasses(targets.allowed)) << "a server's address";
    EXPECT_FALSE(udpPasses(targets.other)) << "any other address";
    EXPECT_TRUE(udpPasses(targets.tunnel)) << "the tunnel adapter";
    // Port 5001 has no receiver from this test, so the two results tell the cases apart: `refused`
    // means the peer's answer came back through the block, `failed` means that no such answer
    // arrived.
    EXPECT_EQ(tcpConnect("203.0.113.8", 5001), Connect::failed) << "TCP to another address";
    EXPECT_EQ(tcpConnect("203.0.113.7", 5001), Connect::refused)
        << "TCP to a server's address gets an answer";
    EXPECT_EQ(runFor(io, keeper.blockState(), 10s), KillSwitchState::on);

    runFor(io, keeper.removeKillSwitch(), 30s);
    EXPECT_FALSE(ourTableExists());
    EXPECT_FALSE(fs::exists(dir.path() + "/state/killswitch-intent.json"));
    EXPECT_FALSE(fs::exists(dir.path() + "/state/killswitch.nft"));
    // The same probe as at the start: the traffic itself has to flow again, beyond the table and
    // files being gone.
    EXPECT_TRUE(udpPasses(targets.other)) << "after the removal";
  });
}

// A kill switch that signals `fd` and then never ends its apply: the point
// between the stored intent and the block at which the test kills the process.
class StallingKillSwitch : public NftKillSwitch {
 public:
  StallingKillSwitch(std::shared_ptr<CommandRunner> runner, LinuxPaths paths, int fd)
      : NftKillSwitch(std::move(runner), std::move(paths)), _fd(fd) {}
  boost::asio::awaitable<void> apply(KillSwitchRules) override {
    const char byte = 'x';
    // If the byte cannot be written, the child exits by itself, which the parent tells apart from
    // its own SIGKILL by the wait status.
    if (::write(_fd, &byte, 1) != 1) ::_exit(5);
    // `pause` returns after a handled signal, hence the loop. It blocks the whole thread, so the
    // event loop cannot run its time limit either and the process stays at this point until it is
    // killed.
    for (;;) ::pause();
    // Never reached, but it makes the function a coroutine.
    co_return;
  }

 private:
  int _fd;
};

TEST_F(KeeperNamespace, AProcessKilledBetweenTheIntentAndTheBlockLeavesAnIntentTheNextStartBlocksWith) {
  KeeperNets nets;
  TempDir dir{kKeeperRun};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child gets a copy of any unflushed output, which could otherwise be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    try {
      enterNamespace(nets.client.name());
      boost::asio::io_context io;
      LogCapture log;
      auto runner = std::make_shared<SystemCommandRunner>();
      KillSwitchKeeper keeper(std::make_shared<StallingKillSwitch>(runner, keeperPaths(dir), fds[1]),
                              keeperStore(dir.path() + "/state"), log.log());
      // Does not return once `apply` is reached. Getting past it, by a return or an exception,
      // ends in exit code 3 below.
      runFor(io, keeper.engage(kKeeperRules, keeperHosts()), 60s);
    } catch (...) {
    }
    ::_exit(3);
  }
  ::close(fds[1]);
  char byte = 0;
  // Blocks until the child signals from `apply` or ends. The parent has closed its own write end
  // by now, so a child that dies early gives end of file here, not an endless wait.
  const bool reached = ::read(fds[0], &byte, 1) == 1;
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Asserted only after the kill and the wait, so that a failure leaves no child behind.
  ASSERT_TRUE(reached) << "the child ended before its apply";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  inNamespace(nets.client, [&] {
    EXPECT_FALSE(ourTableExists()) << "the block was never applied";
    KeeperTargets targets(nets.peer);
    boost::asio::io_context io;
    LogCapture log;
    auto store = keeperStore(dir.path() + "/state");
    // Read by a new store in another process than the one that saved it, so the intent can only
    // come from the files.
    auto intent = runFor(io, store->load(), 10s);
    ASSERT_TRUE(intent.has_value());
    EXPECT_EQ(intent->rules, kKeeperRules);
    EXPECT_EQ(intent->hosts, keeperHosts());

    // What the next start does with it.
    KillSwitchKeeper keeper(
        std::make_shared<NftKillSwitch>(std::make_shared<SystemCommandRunner>(), keeperPaths(dir)), store,
        log.log());
    EXPECT_TRUE(runFor(io, keeper.reinstate(*intent), 30s));
    EXPECT_TRUE(udpPasses(targets.allowed));
    EXPECT_FALSE(udpPasses(targets.other));
    runFor(io, keeper.removeKillSwitch(), 30s);
    EXPECT_FALSE(ourTableExists());
  });
}

TEST_F(KeeperNamespace, AProcessKilledWhileItWritesTheIntentNeverLeavesATornFile) {
  TempDir dir{kKeeperRun};
  const std::string stateDir = dir.path() + "/state";
  // Two intents of different sizes, so that a torn write would show.
  std::set<std::string> many;
  for (int i = 0; i < 1500; ++i)
    many.insert("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1");
  const KillSwitchIntent small{kKeeperRules, keeperHosts()};
  const KillSwitchIntent large{KillSwitchRules{"vpn_vpn", many, std::nullopt}, {}};
  std::mt19937 random(std::random_device{}());

  int seen[3] = {0, 0, 0};  // none, small, large
  // The state directory is shared by all rounds, so each writer starts from whatever the killed
  // one before it left there.
  for (int round = 0; round < 25; ++round) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      boost::asio::io_context io;
      auto store = keeperStore(stateDir);
      for (;;) {
        try {
          // The cycle passes through small, large and none, so a kill at any moment may leave one
          // of these three states, and nothing else.
          runFor(io, store->save(small), 10s);
          runFor(io, store->save(large), 10s);
          runFor(io, store->clear(), 10s);
        } catch (...) {
          ::_exit(4);
        }
      }
    }
    // A random delay of 1 to 40 ms spreads the kills over different points of the cycle, including
    // the child's start.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 40)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A writer that hits an exception exits with 4, and so is not mistaken for a killed one.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed by itself (status " << status << ")";

    boost::asio::io_context io;
    std::optional<KillSwitchIntent> loaded;
    try {
      loaded = runFor(io, keeperStore(stateDir)->load(), 10s);
    } catch (const std::exception& e) {
      // A torn file may show as a load that throws, caught here, or as an intent equal to neither
      // of the two, caught below.
      FAIL() << "round " << round << ": the intent left behind does not read: " << e.what();
    }
    if (!loaded) {
      ++seen[0];
    } else {
      EXPECT_TRUE(*loaded == small || *loaded == large) << "round " << round << ": an intent never written";
      ++seen[*loaded == small ? 1 : 2];
    }
  }
  // The counts are recorded and not checked, because timing decides which states a run meets.
  RecordProperty("none", seen[0]);
  RecordProperty("small", seen[1]);
  RecordProperty("large", seen[2]);
}

}  // namespace
}  // namespace qb::helper

// The VPN client driver and the management port, against the real kernel's
// socket table in a network namespace that the test makes and removes: a
// socket that another user, or another root process, holds on the port while
// the client is down must make the driver refuse before any vpncmd with the
// user's credentials runs; the port held by the client the driver started
// (or the worker it forked) lets it go on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>

#include "helper/platform/port_owner.hpp"
#include "helper/softether/secret_files.hpp"
#include "helper/softether/softether_backend.hpp"
#include "helper/softether/tunnel_exceptions.hpp"
#include "helper/testing/fake_command_runner.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using namespace qb::helper::testing;
using qb::testing::runFor;

const std::string kPortRun = runPrefix("qbmport");
constexpr int kPort = 9930;

// A process that listens on 127.0.0.1:`port` as `uid`, itself or through a
// child it forked (as the VPN client's service forks its worker). Killed
// with its group at the end.
class Listener {
 public:
  Listener(uid_t uid, int port, bool inWorker) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::fflush(stdout);
    std::fflush(stderr);
    _pid = ::fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
      ::setpgid(0, 0);
      if (inWorker && ::fork() > 0) {
        for (;;) ::pause();
      }
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(9);
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in where{};
      where.sin_family = AF_INET;
      where.sin_port = htons(static_cast<std::uint16_t>(port));
      where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 8) != 0)
        ::_exit(8);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool up = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!up) throw std::runtime_error("the listener did not start");
    _port = port;
  }
  // A root process that listens on nothing: a client that has not bound its port.
  Listener() {
    _pid = ::fork();
    if (_pid < 0) throw std::runtime_error("fork failed");
    if (_pid == 0) {
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
  }
  ~Listener() {
    ::kill(-_pid, SIGKILL);
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    // A worker is not our child: it may still hold the port for a moment
    // after its parent was reaped, and the next case must not see it.
    for (int i = 0; _port && i < 500 && checkPortOwner(_port, -1).holder != PortHolder::nobody; ++i)
      ::usleep(10 * 1000);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
  int _port = 0;
};

// The client process as the driver knows it: only its pid matters here.
class KnownClient : public ClientService {
 public:
  KnownClient(int pid, bool running) : running(running), _pid(pid) {}
  bool running;
  int starts = 0;
  boost::asio::awaitable<void> start() override {
    ++starts;
    running = true;
    co_return;
  }
  boost::asio::awaitable<void> stop() override { co_return; }
  boost::asio::awaitable<bool> waitStopped(std::chrono::nanoseconds) override { co_return true; }
  boost::asio::awaitable<bool> forceStop(std::chrono::nanoseconds) override { co_return true; }
  std::optional<int> pid() const override { return _pid; }
  bool checkAlive() const override { return running; }

 private:
  int _pid;
};

AccountSpec account() {
  AccountSpec a;
  a.host = "203.0.113.7";
  a.port = 443;
  a.hub = "VPN";
  a.username = "alice";
  a.password = "s3cret-pass";
  a.serverName = "vpn1.example.net";
  return a;
}

// What a connect did: the message it failed with (none: it completed) and the
// vpncmd runs it started.
struct Attempt {
  std::optional<std::string> failure;
  std::size_t vpncmdRuns = 0;
  int clientStarts = 0;
};

Attempt connectWith(int clientPid, const std::string& dir, bool prepareFirst) {
  boost::asio::io_context io;
  auto runner = std::make_shared<FakeCommandRunner>();
  // Before a preparation the client is down, so that it is started.
  auto client = std::make_shared<KnownClient>(clientPid, !prepareFirst);
  SoftEtherDeps deps;
  deps.clientService = client;
  deps.secretFiles = std::make_shared<PosixSecretFiles>(dir + "/private");
  deps.ensureRpcGuard = []() -> boost::asio::awaitable<void> { co_return; };
  deps.tunnelInterfaceExists = []() -> boost::asio::awaitable<bool> { co_return true; };
  deps.checkManagementPort = [](int pid) { return checkPortOwner(kPort, pid); };
  deps.listCaFiles = [](const std::string&) { return std::vector<std::string>{"ca/a.pem"}; };
  deps.build.serverName = true;
  deps.build.guardRequired = true;
  SoftEtherBackend backend(io.get_executor(), dir + "/vpnclient", runner, nullptr, std::move(deps));
  Attempt attempt;
  try {
    if (prepareFirst) runFor(io, backend.prepare(), 30s);
    runFor(io, backend.connectAccount(account()), 30s);
  } catch (const TunnelException& e) {
    attempt.failure = e.message();
  }
  attempt.vpncmdRuns = runner->runs.size();
  attempt.clientStarts = client->starts;
  return attempt;
}

TEST(ManagementPortNamespace, CredentialsGoOnlyToTheClientThatHoldsThePort) {
  Netns ns(kPortRun + "a");
  TempDir dir{kPortRun};
  inNamespace(ns, [&] {
    const std::string refused = "the management port is not the VPN client's: ";

    // The client is down and another user listens on its port.
    {
      Listener client;
      Listener intruder(65534, kPort, false);
      auto check = checkPortOwner(kPort, client.pid());
      EXPECT_EQ(check.holder, PortHolder::other);
      EXPECT_EQ(check.detail, "port 9930 is held by a process of uid 65534");
      auto attempt = connectWith(client.pid(), dir.path(), false);
      EXPECT_EQ(attempt.failure, refused + "port 9930 is held by a process of uid 65534");
      EXPECT_EQ(attempt.vpncmdRuns, 0u) << "a vpncmd ran against the intruder's port";
    }
    // Another root process holds it.
    {
      Listener client;
      Listener daemon(0, kPort, false);
      auto attempt = connectWith(client.pid(), dir.path(), false);
      EXPECT_EQ(attempt.failure, refused + "port 9930 is held by another process");
      EXPECT_EQ(attempt.vpncmdRuns, 0u);
    }
    // A fresh client start finds the port taken: the start fails at once.
    {
      Listener client;
      Listener intruder(65534, kPort, false);
      auto attempt = connectWith(client.pid(), dir.path(), true);
      EXPECT_EQ(attempt.failure, refused + "port 9930 is held by a process of uid 65534");
      EXPECT_EQ(attempt.clientStarts, 1);
      EXPECT_EQ(attempt.vpncmdRuns, 0u);
    }
    // The worker the client forked holds it: the commands run.
    {
      Listener client(0, kPort, true);
      EXPECT_TRUE(checkPortOwner(kPort, client.pid()).owned());
      auto attempt = connectWith(client.pid(), dir.path(), false);
      EXPECT_GE(attempt.vpncmdRuns, 1u);
      EXPECT_FALSE(attempt.failure && attempt.failure->starts_with(refused)) << *attempt.failure;
    }
    // Nobody listens: nothing is sent either.
    {
      Listener client;
      EXPECT_EQ(checkPortOwner(kPort, client.pid()).holder, PortHolder::nobody);
      auto attempt = connectWith(client.pid(), dir.path(), false);
      EXPECT_EQ(attempt.failure, refused + "nothing listens on port 9930");
      EXPECT_EQ(attempt.vpncmdRuns, 0u);
    }
  });
}

}  // namespace
}  // namespace qb::helper

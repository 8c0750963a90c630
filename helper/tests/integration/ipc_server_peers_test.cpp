// The IPC server on a real socket with real client processes of other users:
// each client is a forked child that switches to its uid, connects with plain
// blocking calls and relays between the socket and two pipes, so the test
// (which runs the server's loop) can talk through it. Needs root.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string_view>

#include "helper/ipc/server/ipc_server.hpp"
#include "helper/ipc/server/unix_socket_listener.hpp"
#include "helper/tests/integration/namespace_support.hpp"
#include "helper/tests/unit/ipc/server/ipc_server_fakes.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qb::helper::testing;

// The child's side: connect as `uid`, then copy commands to the socket and the
// socket to the output pipe until either ends. Only async-signal-safe calls.
[[noreturn]] void runChild(std::uint32_t uid, const std::string& path, int cmdFd, int outFd, bool reads) {
  // Nothing of the test's other links may live on in this process: the
  // server must see each client's end when that client ends.
  for (int fd = 3; fd < 4096; ++fd)
    if (fd != cmdFd && fd != outFd) ::close(fd);
  if (uid != 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  }
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
  static char buf[65536];
  if (!reads) {
    // A client that never reads what the server sends.
    while (::read(cmdFd, buf, sizeof buf) > 0) {
    }
    ::_exit(0);
  }
  pollfd fds[2] = {{cmdFd, POLLIN, 0}, {s, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) ::_exit(4);
    if (fds[0].revents) {
      const ssize_t n = ::read(cmdFd, buf, sizeof buf);
      if (n <= 0) ::_exit(0);  // the test let go of this client
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(s, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) ::_exit(0);  // the server hung up
        off += w;
      }
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(s, buf, sizeof buf);
      if (n <= 0) ::_exit(0);  // the server hung up: the output pipe ends
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(outFd, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) ::_exit(5);
        off += w;
      }
    }
  }
}

// A refused peer at its worst: connects as fast as it can, sends a little,
// never reads, and keeps every socket open until it has no descriptor left,
// then lets them all go and starts again. Runs until killed.
[[noreturn]] void runFlooder(std::uint32_t uid, const std::string& path) {
  for (int fd = 3; fd < 4096; ++fd) ::close(fd);
  if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  static int held[4096];
  // One request line, exactly its bytes.
  static constexpr std::string_view kHello = "{\"id\":1,\"method\":\"hello\"}\n";
  for (;;) {
    int n = 0;
    while (n < 4096) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (s < 0) break;
      held[n++] = s;
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
      (void)::send(s, kHello.data(), kHello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    while (n > 0) ::close(held[--n]);
  }
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

struct RemoteClient {
  pid_t pid = -1;
  std::shared_ptr<asio::posix::stream_descriptor> cmd;
  std::string received;
  bool ended = false;
  std::chrono::steady_clock::time_point firstByteAt, endedAt;

  // Written from the loop, so a large text cannot stall the server it goes to.
  void send(const std::string& text) {
    auto bytes = std::make_shared<std::string>(text);
    auto pipe = cmd;
    if (!pipe) return;
    rt::spawn(pipe->get_executor(), [pipe, bytes]() -> asio::awaitable<void> {
      co_await asio::async_write(*pipe, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
    });
  }
  void letGo() {
    if (cmd) {
      boost::system::error_code ignored;
      cmd->close(ignored);
    }
  }
  std::vector<bj::object> frames() const {
    std::vector<bj::object> list;
    std::size_t start = 0;
    for (std::size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1)
      list.push_back(bj::parse(received.substr(start, nl - start)).as_object());
    return list;
  }
  std::optional<bj::object> answer(std::int64_t id) const {
    for (auto& f : frames())
      if (f.contains("id") && f.at("id").as_int64() == id) return f;
    return std::nullopt;
  }
};

class IpcServerPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
    tempDir.emplace("qb-ipcsrv");
    dir = tempDir->path();
    ::chmod(dir.c_str(), 0711);  // other users reach the socket, nothing else
    path = dir + "/helper.sock";
    rt::setUnhandledErrorSink([this](std::string_view line) { unhandled.emplace_back(line); });
    ::signal(SIGPIPE, SIG_IGN);  // a client that ended is a write error, not the test's end
  }
  void TearDown() override {
    if (server) qb::testing::runFor(io, server->stop(), 10s, opts);
    for (auto& c : clients) {
      c->letGo();
      if (c->pid > 0) {
        ::kill(c->pid, SIGKILL);
        ::waitpid(c->pid, nullptr, 0);
      }
    }
    rt::setUnhandledErrorSink([](std::string_view line) { std::cerr << line << '\n'; });
    tempDir.reset();
    EXPECT_TRUE(unhandled.empty()) << unhandled.front();
  }

  void startServer(PeerPolicy peers = {}) {
    auto listener = qb::testing::runFor(io, UnixSocketListener::bind(path), 5s, opts);
    ownerStore = std::make_shared<FileSessionOwnerStore>(dir + "/session-owner");
    lastOwnerStore = std::make_shared<FileSessionOwnerStore>(dir + "/session-owner.last");
    auto diag = std::make_shared<DiagLogsService>(
        std::vector<DiagLogSource>{
            {"helper", []() -> asio::awaitable<rt::Bytes> { co_return rt::toBytes("helper log\n"); },
             kHelperLogCap}},
        std::vector<std::string>{}, std::make_shared<Redactor>());
    server = IpcServer::create(
        io.get_executor(), IpcServer::Deps{connectionsOf(listener), engine, log.log(), peers, HostPolicy(),
                                           ownerStore, lastOwnerStore, diag});
    server->start();
  }

  static asio::awaitable<void> pump(std::shared_ptr<asio::posix::stream_descriptor> out,
                                    std::shared_ptr<RemoteClient> c) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await out->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0 && c->received.empty()) c->firstByteAt = std::chrono::steady_clock::now();
      c->received.append(buf, n);
      if (ec) break;
    }
    c->ended = true;
    c->endedAt = std::chrono::steady_clock::now();
  }

  std::shared_ptr<RemoteClient> spawnClient(std::uint32_t uid, bool reads = true) {
    int cmd[2], out[2];
    EXPECT_EQ(::pipe2(cmd, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto c = std::make_shared<RemoteClient>();
    c->pid = ::fork();
    if (c->pid == 0) {
      ::close(cmd[1]);
      ::close(out[0]);
      runChild(uid, path, cmd[0], out[1], reads);
    }
    ::close(cmd[0]);
    ::close(out[1]);
    c->cmd = std::make_shared<asio::posix::stream_descriptor>(io, cmd[1]);
    auto desc = std::make_shared<asio::posix::stream_descriptor>(io, out[0]);
    rt::spawn(io, pump(desc, c));
    clients.push_back(c);
    return c;
  }

  bool waitFor(const std::function<bool()>& done, rt::LoopClock::duration limit = 10s) {
    return qb::testing::driveUntil(io, done, limit, opts);
  }
  // A client that is in: it has its first status.
  std::shared_ptr<RemoteClient> admitted(std::uint32_t uid) {
    auto c = spawnClient(uid);
    EXPECT_TRUE(waitFor([&] { return !c->frames().empty() || c->ended; })) << "uid " << uid;
    return c;
  }
  std::optional<bj::object> call(const std::shared_ptr<RemoteClient>& c, const std::string& method,
                                 bj::object params = {}) {
    const std::int64_t id = ++ids;
    c->send(requestLine(id, method, std::move(params)));
    EXPECT_TRUE(waitFor([&] { return c->answer(id).has_value() || c->ended; })) << method;
    return c->answer(id);
  }
  static std::string error(const std::optional<bj::object>& answer) {
    if (!answer) return "<none>";
    if (!answer->contains("error")) return "<result>";
    const auto& e = answer->at("error").as_object();
    return std::string(e.at("code").as_string()) + ": " + std::string(e.at("message").as_string());
  }

  qb::testing::RunOptions opts{std::chrono::milliseconds(500), std::chrono::seconds(60)};
  asio::io_context io;
  std::optional<TempDir> tempDir;
  std::string dir, path;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(io.get_executor());
  std::shared_ptr<FileSessionOwnerStore> ownerStore, lastOwnerStore;
  std::shared_ptr<IpcServer> server;
  std::vector<std::shared_ptr<RemoteClient>> clients;
  LogCapture log;
  std::vector<std::string> unhandled;
  std::int64_t ids = 0;
};

TEST_F(IpcServerPeers, AdmitsByThePeerPolicyAndClosesARefusedPeerUnread) {
  startServer();
  for (std::uint32_t uid : {0u, 1000u, 1001u}) {
    auto c = admitted(uid);
    ASSERT_FALSE(c->frames().empty());
    EXPECT_EQ(c->frames()[0].at("event").as_string(), "status") << uid;
    EXPECT_EQ(error(call(c, "isAvailable")), "<result>");
  }

  auto stranger = spawnClient(999);
  stranger->send(requestLine(1, "hello"));
  ASSERT_TRUE(waitFor([&] { return stranger->ended; }));
  const auto frames = stranger->frames();
  ASSERT_EQ(frames.size(), 1u);  // the refusal, and no answer to what it sent
  EXPECT_EQ(bj::serialize(frames[0]), R"({"id":0,"error":{"code":"forbidden","message":"not allowed"}})");
  const auto held = stranger->endedAt - stranger->firstByteAt;
  EXPECT_GE(held, 250ms);
  EXPECT_LT(held, 3s);
  EXPECT_TRUE(log.hasPrefix(LogLevel::warn, "refused connection from PeerCredentials(pid: "));
  EXPECT_TRUE(log.hasPrefix(LogLevel::warn, "refused connection from PeerCredentials(pid: ") &&
              log.lines().back().text.find("uid: 999, gid: 999)") != std::string::npos);
}

TEST_F(IpcServerPeers, AListedUidIsAdmitted) {
  PeerPolicy peers;
  peers.allowedUids = {999};
  startServer(peers);
  auto c = admitted(999);
  EXPECT_EQ(c->frames().at(0).at("event").as_string(), "status");
}

TEST_F(IpcServerPeers, SixteenLinksAtMost) {
  startServer();
  std::vector<std::shared_ptr<RemoteClient>> in;
  for (std::uint32_t i = 0; i < 16; ++i) in.push_back(admitted(1000 + i));
  EXPECT_EQ(server->clientCount(), 16u);
  // Told why before the close.
  auto extra = spawnClient(1100);
  ASSERT_TRUE(waitFor([&] { return extra->ended; }));
  EXPECT_EQ(extra->received, "{\"id\":0,\"error\":{\"code\":\"busy\",\"message\":\"too many links\"}}\n");
  in[5]->letGo();
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 15; }));
  auto next = admitted(1101);
  EXPECT_FALSE(next->frames().empty());
  EXPECT_EQ(server->clientCount(), 16u);
  // The others are untouched.
  EXPECT_EQ(error(call(in[0], "isAvailable")), "<result>");
}

TEST_F(IpcServerPeers, OwnerAndLastOwnerWithTheTakeover) {
  rt::ManualClock::Scope clock;
  startServer();
  auto a = admitted(1000);
  auto b = admitted(1001);
  EXPECT_EQ(error(call(a, "connect", validConnectParams())), "<result>");
  EXPECT_EQ(readText(dir + "/session-owner"), "uid:1000");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/session-owner").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  engine->emit(engine->connectedStatus(1234));
  ASSERT_TRUE(waitFor([&] { return server->lastOwner().has_value(); }));
  EXPECT_EQ(readText(dir + "/session-owner.last"), "uid:1000");

  const bj::object logs = bj::parse(R"({"source":"helper"})").as_object();
  EXPECT_EQ(error(call(b, "disconnect")), "forbidden: the VPN session belongs to another user");
  EXPECT_EQ(error(call(b, "diagLogs", logs)), "forbidden: the logs belong to the user of the VPN session");
  EXPECT_EQ(error(call(a, "diagLogs", logs)), "<result>");

  a->letGo();
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
  qb::testing::advance(io, 9min);
  EXPECT_EQ(error(call(b, "disconnect")), "forbidden: the VPN session belongs to another user");
  qb::testing::advance(io, 1min);
  EXPECT_EQ(error(call(b, "disconnect")), "<result>");
  EXPECT_FALSE(fs::exists(dir + "/session-owner"));
  EXPECT_EQ(readText(dir + "/session-owner.last"), "uid:1000");

  // Root's session has no owner; its last owner is nobody.
  auto root = admitted(0);
  EXPECT_EQ(error(call(root, "connect", validConnectParams())), "<result>");
  EXPECT_FALSE(fs::exists(dir + "/session-owner"));
  engine->emit(engine->connectedStatus(5678));
  ASSERT_TRUE(waitFor([&] { return !fs::exists(dir + "/session-owner.last"); }));
  EXPECT_EQ(error(call(b, "disconnect")), "<result>");
}

TEST_F(IpcServerPeers, AMegabyteLineEndsOnlyItsOwnLink) {
  startServer();
  auto a = admitted(1000);
  auto b = admitted(1001);
  a->send(std::string(1 << 20, 'x') + "\n");
  ASSERT_TRUE(waitFor([&] { return a->ended; }));
  EXPECT_EQ(a->frames().size(), 1u);
  EXPECT_TRUE(log.has(LogLevel::warn, "client protocol error: frame too long"));
  EXPECT_EQ(error(call(b, "hello")), "<result>");
  EXPECT_EQ(server->clientCount(), 1u);
}

TEST_F(IpcServerPeers, AClientThatStopsReadingIsCutOffAlone) {
  startServer();
  auto reader = admitted(1000);
  auto sleeper = spawnClient(1001, false);
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == 2; }));
  engine->padding = std::string(60 * 1024, 'p');  // each frame within the line limit
  // Far more than the socket and the per-link queue limit (8 MiB) hold.
  for (int i = 0; i < 200; ++i) {
    engine->emit(engine->connectedStatus(1000 + i));
    ASSERT_TRUE(waitFor([&] { return reader->frames().size() == static_cast<std::size_t>(i + 2); })) << i;
  }
  EXPECT_TRUE(waitFor([&] { return server->clientCount() == 1; }));
  EXPECT_EQ(error(call(reader, "isAvailable")), "<result>");
}

// Sixteen links whose peers read nothing, with their sockets full: the stop
// still ends within its limit, and the socket file is gone.
TEST_F(IpcServerPeers, StopEndsInTimeWhenNoPeerReads) {
  startServer();
  std::vector<std::shared_ptr<RemoteClient>> sleepers;
  for (std::uint32_t i = 0; i < IpcServer::kMaxClients; ++i) sleepers.push_back(spawnClient(1000 + i, false));
  ASSERT_TRUE(waitFor([&] { return server->clientCount() == IpcServer::kMaxClients; }));
  engine->padding = std::string(60 * 1024, 'p');
  // Well past what a socket holds, well below the per-link queue limit.
  for (int i = 0; i < 30; ++i) engine->emit(engine->connectedStatus(1000 + i));
  qb::testing::driveUntil(
      io, [] { return false; }, 500ms, opts);
  const auto started = std::chrono::steady_clock::now();
  qb::testing::runFor(io, server->stop(), 30s, opts);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, IpcServer::kStopLimit + 1s);
  EXPECT_FALSE(fs::exists(path));
  server.reset();
}

// Four refused processes connect in a loop while an allowed client keeps
// asking: its answers keep coming and the helper's descriptors stay bounded.
TEST_F(IpcServerPeers, RefusedPeersConnectingInALoopCostTheHelperNothing) {
  startServer();
  auto user = admitted(1000);
  ASSERT_EQ(error(call(user, "isAvailable")), "<result>");
  const std::size_t baseline = openDescriptors();

  std::vector<pid_t> flooders;
  for (std::uint32_t uid : {996u, 997u, 998u, 999u}) {
    const pid_t pid = ::fork();
    if (pid == 0) runFlooder(uid, path);
    flooders.push_back(pid);
  }
  std::size_t peak = baseline;
  int answers = 0;
  std::chrono::steady_clock::duration slowest{};
  const auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end) {
    const std::int64_t id = ++ids;
    const auto asked = std::chrono::steady_clock::now();
    user->send(requestLine(id, "isAvailable"));
    // One handler at a time: under the flood there is always another one
    // ready, and the loop must still be seen to reach this client.
    while (!user->answer(id) && !user->ended && std::chrono::steady_clock::now() - asked < 5s) {
      io.run_one_for(5ms);
      peak = std::max(peak, openDescriptors());
    }
    ASSERT_TRUE(user->answer(id)) << "request " << id;
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    ++answers;
  }
  for (pid_t pid : flooders) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::cout << "descriptors: baseline " << baseline << ", peak " << peak << "; " << answers
            << " answers, slowest " << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
            << " ms\n";
  // The refused ones waiting their delay, the accepted ones queued for the
  // server, and a few in passing.
  EXPECT_LE(peak, baseline + IpcServer::kMaxRefusedWaiting + 16 + 8);
  EXPECT_GT(answers, 20);
  EXPECT_LT(slowest, 1s);
  std::size_t refusalLines = 0;
  for (const auto& t : log.texts(LogLevel::warn)) refusalLines += t.starts_with("refused connection from ");
  EXPECT_LE(refusalLines, 4u);
  EXPECT_EQ(server->clientCount(), 1u);
}

}  // namespace
}  // namespace qb::helper

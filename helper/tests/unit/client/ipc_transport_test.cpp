/*
 * Tests the byte transport below the frames on real Unix sockets. The listener queues accepted
 * channels on connections(), a channel's input() gives the peer's bytes, LineFramer cuts them into
 * lines and decodeFrame reads those. The peer is a forked process where its credentials matter,
 * and otherwise the other end of a socket in the same process. Coroutines are driven by runFor
 * with a time limit, so a missing wake-up fails a test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "helper/client/ipc_frame.hpp"
#include "helper/client/line_framer.hpp"
#include "helper/client/peer_credentials.hpp"
#include "helper/client/socket_channel.hpp"
#include "helper/ipc/server/unix_socket_listener.hpp"
#include "helper/testing/socket_folder_test.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/testing/run_for.hpp"

namespace qb::helper {
namespace {

using namespace std::chrono_literals;
using qb::testing::runFor;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

class IpcTransport : public testing::SocketFolderTest {
 protected:
  // Everything the other end sends until it hangs up.
  static asio::awaitable<std::string> readToEnd(Socket& s) {
    // Bytes are appended before the error is looked at, and any error counts as the end, not just
    // an orderly hang-up. Use this where it does not matter how the other end left.
    std::string all;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      all.append(buf, n);
      if (ec) co_return all;
    }
  }

  static asio::awaitable<std::string> drain(rt::ByteStream input) {
    // Unlike readToEnd, this lets an exception from the stream through, so a connection reset
    // fails the caller instead of looking like the end.
    std::string all;
    while (auto chunk = co_await input.next()) all += rt::toString(*chunk);
    co_return all;
  }
};

// Kills and reaps a forked peer the test did not see through.
struct ChildGuard {
  // -1 stands for no child, which is the state before the fork and again after wait().
  pid_t pid = -1;
  ~ChildGuard() {
    // The test for a positive value matters: kill() with -1 would signal every process this user
    // may signal, and with 0 the whole process group, including the test.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  int wait() {
    // Stays -1 if waitpid fails, which WIFEXITED does not take for a normal exit. The pid is
    // cleared in the same call, so the destructor cannot signal a number that the system may have
    // given to another process.
    int status = -1;
    ::waitpid(std::exchange(pid, -1), &status, 0);
    return status;
  }
};

// For the forked child only: on failure it ends the process with code 4 through _exit, which skips
// destructors and exit handlers that belong to the parent. The loop is needed because write() may
// take only part of the data.
void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) ::_exit(4);
    off += static_cast<std::size_t>(n);
  }
}

TEST_F(IpcTransport, ForkedPeerIsKnownByItsCredentialsAndFramesCrossBothWays) {
  auto listener = bindListener();

  // Everything the child needs is made before the fork: it only makes plain
  // system calls and leaves with _exit.
  const std::string request = rt::toString(frameBytes(IpcRequest{1, "hello", {}}));
  // The 1.0 matters because the child compares raw bytes: an encoder that shortened it to 1 would
  // be noticed.
  const boost::json::value answer = boost::json::parse(R"({"protocol":3,"ratio":1.0})");
  const std::string expectedAnswer = rt::toString(frameBytes(IpcResponse{1, answer, std::nullopt}));
  const std::string bye = rt::toString(frameBytes(IpcRequest{2, "bye", {}}));
  const std::string wrong = rt::toString(frameBytes(IpcRequest{2, "wrong answer", {}}));
  const sockaddr_un addr = address();

  // Declared before the fork, so that a failed assertion later on still kills and reaps the child
  // when the test returns early.
  ChildGuard child;
  child.pid = ::fork();
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // The listener was bound before the fork, so the kernel accepts this connection into its queue
    // although the parent's loop is not running yet. The exit codes tell the steps apart: 2 for
    // connecting, 3 for reading, 4 for writing.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    writeAll(fd, request);
    char buf[256];
    std::size_t got = 0;
    // Reads one byte at a time up to the line feed, or until the buffer is full. The got == 0 test
    // comes first, so that buf[got - 1] is not evaluated before there is a byte.
    while (got < sizeof buf && (got == 0 || buf[got - 1] != '\n')) {
      if (::read(fd, buf + got, 1) != 1) ::_exit(3);
      ++got;
    }
    // The child cannot report a gtest failure to the parent, so it says what it saw by its choice
    // of line: the parent expects "bye", and "wrong answer" fails the comparison there.
    writeAll(fd, std::string_view(buf, got) == expectedAnswer ? bye : wrong);
    ::close(fd);
    ::_exit(0);
  }

  const pid_t childPid = child.pid;
  auto serve = [&]() -> asio::awaitable<void> {
    auto accepted = co_await listener->connections().pop();
    CO_ASSERT_TRUE(accepted.has_value());
    std::shared_ptr<IpcChannel> channel = *accepted;
    auto peer = channel->peer();
    CO_ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->pid, childPid);
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->gid, ::getgid());
    EXPECT_EQ(peer->identity(), "uid:" + std::to_string(::getuid()));

    LineStream lines = LineFramer().bind(channel->input());
    auto first = co_await lines.next();
    CO_ASSERT_TRUE(first.has_value());
    IpcFrame frame = decodeFrame(*first);
    CO_ASSERT_TRUE(std::holds_alternative<IpcRequest>(frame));
    EXPECT_EQ(std::get<IpcRequest>(frame).method, "hello");

    IpcResponse reply{1, answer, std::nullopt};
    channel->write(frameBytes(reply));
    auto second = co_await lines.next();
    CO_ASSERT_TRUE(second.has_value());
    // The framer strips the line feed, so it is put back before comparing with the bytes the child
    // sent.
    EXPECT_EQ(*second + "\n", bye);
    auto end = co_await lines.next();
    EXPECT_EQ(end, std::nullopt) << "the child hung up";
    co_await channel->close();
  };
  runFor(io, serve(), 10s);

  // waitpid blocks this thread, so it has to come after serve() has run: until then the child is
  // waiting for an answer that only the loop can send.
  int status = child.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  runFor(io, listener->close(), 5s);
}

TEST_F(IpcTransport, BindReplacesLeftoversOpensTheModeAndCloseDeletesTheFile) {
  // What a crashed run leaves: a bound socket file nobody listens on.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un addr = address();
    // Closing a bound descriptor does not delete its file, so the path is left with a socket that
    // refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // A restrictive umask shows that the mode comes from the listener.
  struct UmaskScope {
    // The umask belongs to the whole process, so it is restored by a destructor, which also runs
    // when an assertion leaves the test early. With 077 in force a file made in the usual way
    // would have no rights for group and others, yet 0666 is expected below.
    mode_t old = ::umask(077);
    ~UmaskScope() { ::umask(old); }
  } restrictive;
  for (const char* leftover : {"stale socket", "plain file"}) {
    SCOPED_TRACE(leftover);
    // Made a string_view because == between two const char pointers would compare addresses, not
    // text.
    if (std::string_view(leftover) == "plain file") {
      FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      // Only a socket is deleted to make room: the bind fails, the file stays.
      EXPECT_ANY_THROW(bindListener());
      EXPECT_TRUE(std::filesystem::is_regular_file(path));
      // Removed by hand, since the listener refuses to; otherwise the bind that follows would fail
      // as well.
      std::filesystem::remove(path);
    }
    auto listener = bindListener();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    Socket client(io);
    client.connect(asio::local::stream_protocol::endpoint(path));
    auto accepted = runFor(io, listener->connections().pop(), 5s);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE((*accepted)->peer().has_value());

    runFor(io, listener->close(), 5s);
    EXPECT_FALSE(std::filesystem::exists(path));
    // Closing also ends the queue of connections, so a waiting pop() returns nullopt and an accept
    // loop can finish.
    EXPECT_EQ(runFor(io, listener->connections().pop(), 5s), std::nullopt);
    runFor(io, listener->close(), 5s);  // a second close does nothing
    // The accepted channel is separate from the listener and has to be closed on its own.
    runFor(io, (*accepted)->close(), 5s);
  }
}

TEST_F(IpcTransport, PeerSendingAnOverlongLineLosesItsLineStream) {
  auto listener = bindListener();
  Socket client(io);
  client.connect(asio::local::stream_protocol::endpoint(path));
  // The good line is followed by 70,000 characters without a line feed. The framer has to give up
  // while the line is still open, since waiting for its end would mean buffering without limit.
  const std::string payload = R"({"id":1,"method":"hello"})"
                              "\n" +
                              std::string(70000, 'a');
  // Spawned, because a blocking write of this size could fill the socket buffer and stop the very
  // loop that has to empty it. Errors are taken as values, as the channel may close before
  // everything is written.
  rt::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    co_await asio::async_write(client, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
  });

  auto serve = [&]() -> asio::awaitable<void> {
    auto accepted = co_await listener->connections().pop();
    CO_ASSERT_TRUE(accepted.has_value());
    std::shared_ptr<IpcChannel> channel = *accepted;
    LineStream lines = LineFramer().bind(channel->input());
    auto first = co_await lines.next();
    EXPECT_EQ(first, R"({"id":1,"method":"hello"})");
    std::string fault;
    try {
      co_await lines.next();
    } catch (const FrameFormatError& e) {
      fault = e.what();
    }
    EXPECT_EQ(fault, "frame too long");
    // After the fault the stream is over: it gives the end and does not resume with whatever
    // follows the long line.
    auto end = co_await lines.next();
    EXPECT_EQ(end, std::nullopt);
    co_await channel->close();
  };
  runFor(io, serve(), 10s);
  // The hang-up reaches the client.
  runFor(io, readToEnd(client), 5s);
  runFor(io, listener->close(), 5s);
}

TEST_F(IpcTransport, ChannelWritesInCallOrderFlushesOnCloseThenDropsWrites) {
  Socket mine(io), theirs(io);
  asio::local::connect_pair(mine, theirs);
  // The credentials are handed in by whoever creates the channel, and without them peer() has
  // nothing to report.
  SocketChannel channel(std::move(mine), std::nullopt);
  EXPECT_EQ(channel.peer(), std::nullopt);

  // Far more than the socket buffer holds, so close must wait for the reader.
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    boost::json::object data;
    data["i"] = i;
    data["pad"] = std::string(1000, 'p');
    rt::Bytes bytes = frameBytes(IpcEvent{"n", data});
    expected += rt::toString(bytes);
    channel.write(std::move(bytes));
  }
  std::optional<std::string> received;
  // The reader is started before close() is awaited. Without it the socket buffer would stay full
  // and the close could not finish flushing.
  rt::spawn(io.get_executor(), [&]() -> asio::awaitable<void> { received = co_await readToEnd(theirs); });
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        co_await channel.close();
        // A write after the close must vanish without an error. If it were sent, the received text
        // would be longer than expected.
        channel.write(rt::toBytes("late\n"));
        co_await channel.close();
      }(),
      10s);
  EXPECT_TRUE(channel.isClosed());
  // close() can return before the reader has seen the end, so the loop is driven on until it has.
  ASSERT_TRUE(qb::testing::driveUntil(
      io, [&] { return received.has_value(); }, 5s));
  EXPECT_EQ(received->size(), expected.size());
  // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing more than 300,000 characters
  // twice.
  EXPECT_TRUE(*received == expected);
}

TEST_F(IpcTransport, ChannelInputCarriesThePeersBytesAndEndsWhenItHangsUp) {
  Socket mine(io), theirs(io);
  asio::local::connect_pair(mine, theirs);
  SocketChannel channel(std::move(mine), std::nullopt);
  // The frame is split across two writes, as a stream may do. The channel passes bytes on without
  // regard to lines, and joining them is the framer's work.
  asio::write(theirs, asio::buffer(std::string("{\"id\":1,")));
  asio::write(theirs, asio::buffer(std::string("\"result\":null}\n")));
  theirs.close();
  EXPECT_EQ(runFor(io, drain(channel.input()), 5s), "{\"id\":1,\"result\":null}\n");
  runFor(io, channel.close(), 5s);
}

// A channel takes nothing from its socket until its input is asked for: a
// refused peer's bytes stay in the kernel and cost the helper nothing.
TEST_F(IpcTransport, ChannelReadsNothingBeforeItsInputIsTaken) {
  Socket mine(io), theirs(io);
  asio::local::connect_pair(mine, theirs);
  SocketChannel channel(std::move(mine), std::nullopt);
  const std::string sent = "{\"id\":1,\"method\":\"hello\"}\n";
  asio::write(theirs, asio::buffer(sent));
  // Asks the sending side how much the peer has not read yet. The kernel counts buffer memory
  // here, not exact payload bytes, so the checks only tell zero from more than zero. A failed call
  // leaves -1, which fails both.
  auto unread = [&] {
    int n = -1;
    ::ioctl(theirs.native_handle(), SIOCOUTQ, &n);
    return n;
  };
  // The condition is never met, so the loop runs for the full 100 ms and a channel that read ahead
  // would have had time to do so.
  qb::testing::driveUntil(
      io, [] { return false; }, 100ms);
  EXPECT_GT(unread(), 0);
  // Only the sending half is shut. That ends the channel's input but keeps the handle open for the
  // last call of unread().
  theirs.shutdown(Socket::shutdown_send);
  EXPECT_EQ(runFor(io, drain(channel.input()), 5s), sent);
  EXPECT_EQ(unread(), 0);
  runFor(io, channel.close(), 5s);
}

// The input is read in the run that waits for it: a wait given up (a time
// limit raced against it) takes nothing and ends nothing, and the next wait
// gets the peer's line; the peer's hang-up then ends the lines.
TEST_F(IpcTransport, AWaitForALineThatIsGivenUpLeavesTheInputAsItWas) {
  Socket mine(io), theirs(io);
  asio::local::connect_pair(mine, theirs);
  SocketChannel channel(std::move(mine), std::nullopt);
  LineStream lines = LineFramer().bind(channel.input());
  std::vector<std::string> got;
  auto reader = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      // Each of the three waits is abandoned after 20 ms, so the stream has to survive several
      // cancelled reads, not just one.
      auto line = co_await rt::tryWithTimeout(lines.next(), 20ms);
      CO_ASSERT_FALSE(line.has_value());  // nothing was sent yet
    }
    asio::write(theirs, asio::buffer(std::string("{\"id\":1,\"method\":\"hello\"}\n{\"id\":2,")));
    while (auto line = co_await lines.next()) {
      got.push_back(*line);
      // The rest of the second frame is sent only once the first has been read. The framer
      // therefore has to keep the half line from the earlier chunk and join it with the new bytes.
      if (got.size() == 1) {
        asio::write(theirs, asio::buffer(std::string("\"method\":\"hello\"}\n")));
        theirs.shutdown(Socket::shutdown_send);
      }
    }
  };
  runFor(io, reader(), 5s);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":1,"method":"hello"})", R"({"id":2,"method":"hello"})"}));
  runFor(io, channel.close(), 5s);
}

TEST_F(IpcTransport, FailuresOfAGonePeerAreAbsorbed) {
  Socket mine(io), theirs(io);
  asio::local::connect_pair(mine, theirs);
  SocketChannel channel(std::move(mine), std::nullopt);
  // The peer closes with nothing unread, so the link ends in an orderly way and the input below is
  // empty. With unread bytes it would be a reset.
  theirs.close();
  for (int i = 0; i < 50; ++i) channel.write(rt::toBytes(std::string(10000, 'x') + "\n"));
  auto input = channel.input();
  EXPECT_EQ(runFor(io, drain(input), 5s), "");
  runFor(io, channel.close(), 5s);
  // Runs what is still queued on the loop, so that a late write error would surface before the
  // check in TearDown.
  qb::testing::settle(io);
  // TearDown checks that nothing reached the unhandled-error sink.
}

TEST_F(IpcTransport, APeerThatStopsReadingIsCutOffInsteadOfQueueingForever) {
  Socket mine(io), theirs(io);
  asio::local::connect_pair(mine, theirs);
  SocketChannel channel(std::move(mine), std::nullopt);
  const std::string line = std::string(60000, 'q') + "\n";
  // The loop does not run between these writes, so what the socket does not take piles up in the
  // channel. At 60,001 bytes a line, 160 lines come to about 9.6 million bytes, and the channel
  // has to close itself before that.
  for (int i = 0; i < 160 && !channel.isClosed(); ++i) channel.write(rt::toBytes(line));
  EXPECT_TRUE(channel.isClosed());
  EXPECT_EQ(runFor(io, drain(channel.input()), 5s), "");
  runFor(io, channel.close(), 5s);
}

// A peer that hangs up with our bytes unread resets the link: the input
// fails with that error rather than ending as if the peer had said goodbye.
TEST_F(IpcTransport, APeerThatResetsTheLinkFailsTheInput) {
  Socket mine(io), theirs(io);
  asio::local::connect_pair(mine, theirs);
  SocketChannel channel(std::move(mine), std::nullopt);
  // The loop does not run before the peer closes, so the test relies on write() handing these
  // bytes to the kernel at once. Left in a queue, they would not be unread at the peer and there
  // would be no reset.
  channel.write(rt::toBytes("never read\n"));
  theirs.close();
  auto input = channel.input();
  // Starts as "no error", so the final comparison also fails when nothing was thrown.
  boost::system::error_code failure;
  runFor(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto chunk = co_await input.next();
          ADD_FAILURE() << "the input ended quietly: " << (chunk ? rt::toString(*chunk) : "(end)");
        } catch (const boost::system::system_error& e) {
          failure = e.code();
        }
      }(),
      5s);
  EXPECT_EQ(failure, asio::error::connection_reset);
  runFor(io, channel.close(), 5s);
}

TEST(PeerCredentials, TextForms) {
  PeerCredentials c{4242, 1000, 1001};
  EXPECT_EQ(c.identity(), "uid:1000");
  EXPECT_EQ(c.toString(), "PeerCredentials(pid: 4242, uid: 1000, gid: 1001)");
  // The user id is unsigned, so its largest value prints as 4294967295, while the process id is
  // signed and prints as -1.
  EXPECT_EQ((PeerCredentials{-1, 4294967295u, 0}).toString(),
            "PeerCredentials(pid: -1, uid: 4294967295, gid: 0)");
}

TEST(PeerCredentials, ReadFromASocketOrNone) {
  int sv[2];
  // Both ends belong to this process, so the credentials read from one of them must be the test's
  // own.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto c = readPeerCredentials(sv[0]);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->pid, ::getpid());
  EXPECT_EQ(c->uid, ::getuid());
  EXPECT_EQ(c->gid, ::getgid());
  ::close(sv[0]);
  ::close(sv[1]);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A pipe is a valid descriptor that has no peer credentials, and -1 is no descriptor. Both give
  // nullopt, not an exception.
  EXPECT_EQ(readPeerCredentials(p[0]), std::nullopt) << "not a socket";
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(readPeerCredentials(-1), std::nullopt);
}

}  // namespace
}  // namespace qb::helper

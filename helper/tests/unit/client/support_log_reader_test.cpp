// The Linux log reader of the support package over real sockets: the helper's
// IPC server with its log service in a temporary folder, and a small stand-in
// helper for the answers a current helper never gives this process (an old
// helper, a refusal, a hang-up, an oversized stream).

#include "helper/client/support_log_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fstream>

#include "helper/client/ipc_frame.hpp"
#include "helper/ipc/server/ipc_server.hpp"
#include "helper/ipc/server/unix_socket_listener.hpp"
#include "helper/support/diag_logs_service.hpp"
#include "helper/testing/log_capture.hpp"
#include "helper/tests/unit/ipc/server/ipc_server_fakes.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/testing/run_for.hpp"
#include "qb_core/testing/temp_dir.hpp"
#include "qb_core/util/base64.hpp"

namespace qb::helper {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace qb::helper::testing;
using R = SupportMissingReason;

// Turns a result into one comparable string: the log's bytes when it was found, otherwise
// "absent:" and the wire name of the reason. A failed text check then prints why the log is
// missing instead of throwing on the wrong variant.
std::string readerText(const SupportLogRead& read) {
  const auto* found = std::get_if<SupportLogFound>(&read);
  if (!found)
    return "absent:" + std::string(supportMissingReasonWire(std::get<SupportLogAbsent>(read).reason));
  return std::string(found->data.begin(), found->data.end());
}

// A found log gives notApplicable, so a check that only rules out one reason passes for a found
// log too. To prove a log was found, use readerText or the variant itself.
R reasonOf(const SupportLogRead& read) {
  const auto* absent = std::get_if<SupportLogAbsent>(&read);
  return absent ? absent->reason : R::notApplicable;  // not applicable stands for "found" here
}

class SupportLogReaderTest : public ::testing::Test {
 protected:
  // Makes a new reader for each call and awaits all its sources together, so one call stands for
  // one support package. The app log comes from a file in the temporary folder, the other two logs
  // from whatever listens on the given socket.
  SupportLogReads read(const std::string& socket) {
    SupportLogReaderOptions options;
    options.appLogPath = [this]() -> std::optional<std::string> { return dir.path() + "/app.log"; };
    options.socketPath = socket;
    // The listening side lives in this same process, so the uid expected of the helper is the
    // test's own.
    options.helperUid = ::getuid();
    auto reader = supportLinuxLogReader(std::move(options));
    return qb::testing::runFor(io, reader(SupportVariant::linux, supportSourcesFor(SupportVariant::linux)),
                               20s, real);
  }

  // The bind is awaited to its end before the server is made, so the socket file already exists
  // when a test calls read(). The sources are given per test; the engine and the stores are fakes.
  void startHelper(std::vector<DiagLogSource> sources) {
    auto listener = qb::testing::runFor(io, UnixSocketListener::bind(dir.path() + "/helper.sock"), 5s, real);
    diag = std::make_shared<DiagLogsService>(std::move(sources), std::vector<std::string>{},
                                             std::make_shared<Redactor>());
    PeerPolicy peers;
    // The reader connects from this process, so the server has to admit the test's own uid or it
    // would refuse the link.
    peers.allowedUids = {static_cast<std::int64_t>(::getuid())};
    server = IpcServer::create(
        io.get_executor(),
        IpcServer::Deps{connectionsOf(listener), engine, log.log(), peers, HostPolicy(),
                        std::make_shared<MemoryOwnerStore>(), std::make_shared<MemoryOwnerStore>(), diag});
    server->start();
  }
  // Only tests that called startHelper have a server. Its stop is a coroutine, so it has to run on
  // io while the fixture's members still exist.
  void TearDown() override {
    if (server) qb::testing::runFor(io, server->stop(), 10s, real);
  }
  // Lets the server see the client's hang-up.
  void drain() {
    // read() returns once the client side is done, while the server notices the closed socket only
    // when its own handlers run. Without this wait the link count could still be 1.
    qb::testing::driveUntil(
        io, [&] { return server->linkCount() == 0; }, 5s, real);
  }

  qb::testing::RunOptions real{std::chrono::milliseconds(200), std::chrono::seconds(30)};
  qb::testing::TempDir dir{"qb-support-reader"};
  asio::io_context io;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(io.get_executor());
  std::shared_ptr<DiagLogsService> diag;
  std::shared_ptr<IpcServer> server;
  LogCapture log;
};

// The cut flag is what the source reports about itself, independent of the cap, so a short text
// can still count as cut. The coroutine reads the text through the lambda's captures, so the
// lambda must outlive the call; the text is not consumed and can be read again.
DiagLogSource diagSource(std::string name, std::string text, bool cut, std::int64_t cap) {
  return DiagLogSource(
      std::move(name),
      [text = std::move(text), cut]() -> asio::awaitable<DiagLogText> {
        co_return DiagLogText{rt::toBytes(text), cut};
      },
      cap);
}

TEST_F(SupportLogReaderTest, BothLogsOverOneLinkOfTheRealHelperThenClosed) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(dir.path() + "/app.log") << "app line\n";
  // A helper log of many pages; the client log already cut by the helper.
  std::string helperLog;
  // Numbered lines make every stretch of the log different, so a lost, repeated or swapped page
  // shows up in the comparison. Equal lines could hide it.
  for (int i = 0; helperLog.size() < 300000; ++i) helperLog += "helper line " + std::to_string(i) + "\n";
  startHelper({diagSource("helper", helperLog, false, kHelperLogCap),
               diagSource("vpnclient", "client line\n", true, kClientLogCap)});
  auto reads = read(dir.path() + "/helper.sock");
  EXPECT_EQ(readerText(reads.at("app")), "app line\n");
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts of 300 KB when they
  // differ.
  EXPECT_TRUE(readerText(reads.at("helper")) == helperLog);
  EXPECT_FALSE(std::get<SupportLogFound>(reads.at("helper")).truncated);
  EXPECT_EQ(readerText(reads.at("vpnclient")), "client line\n");
  // The helper said it was cut; the bytes fit the cap.
  EXPECT_TRUE(std::get<SupportLogFound>(reads.at("vpnclient")).truncated);
  drain();
  EXPECT_EQ(server->linkCount(), 0u);
  // The log service must keep no snapshot once the link that read from it has gone.
  EXPECT_EQ(diag->snapshotCount(), 0u);
}

// One link serves two sources with different ends: the helper log is there but has no bytes, the
// client log throws. The failure of one must not change the reason given for the other.
TEST_F(SupportLogReaderTest, AnUnreadableLogIsAnErrorAndAnEmptyOneEmpty) {
  startHelper({diagSource("helper", "", false, kHelperLogCap), DiagLogSource(
                                                                   "vpnclient",
                                                                   []() -> asio::awaitable<rt::Bytes> {
                                                                     throw DiagLogsUnavailable(
                                                                         "log directory not readable");
                                                                     // Never reached, but it makes the lambda a
                                                                     // coroutine. Without a co_return the exception would
                                                                     // leave the plain call instead of the awaited read.
                                                                     co_return rt::Bytes{};
                                                                   },
                                                                   kClientLogCap)});
  auto reads = read(dir.path() + "/helper.sock");
  EXPECT_EQ(reasonOf(reads.at("app")), R::empty);  // no app log on disk
  EXPECT_EQ(reasonOf(reads.at("helper")), R::empty);
  EXPECT_EQ(reasonOf(reads.at("vpnclient")), R::error);
  drain();
  EXPECT_EQ(server->linkCount(), 0u);
}

// Covers both ways to find nobody: first no socket file at all, then a file left behind by a
// closed listener, where the connect is refused.
TEST_F(SupportLogReaderTest, NoHelperMeansNotRunningForBoth) {
  auto reads = read(dir.path() + "/helper.sock");
  EXPECT_EQ(reasonOf(reads.at("helper")), R::notRunning);
  EXPECT_EQ(reasonOf(reads.at("vpnclient")), R::notRunning);
  // A socket file nobody serves.
  asio::local::stream_protocol::acceptor stale(io,
                                               asio::local::stream_protocol::endpoint(dir.path() + "/stale"));
  // Closing an acceptor does not remove its socket file, so the path stays on disk with no
  // listener behind it.
  stale.close();
  reads = read(dir.path() + "/stale");
  EXPECT_EQ(reasonOf(reads.at("helper")), R::notRunning);
}

// A stand-in helper: answers each request with `answer`; none hangs up.
struct StandIn {
  using Answer = std::function<std::optional<IpcResponse>(const IpcRequest&)>;
  // The serving coroutine holds its own copies of this pointer and of the counters, so it may
  // finish after the StandIn itself is gone.
  std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor;
  std::shared_ptr<int> links = std::make_shared<int>(0);
  std::shared_ptr<int> closed = std::make_shared<int>(0);
  std::shared_ptr<int> requests = std::make_shared<int>(0);

  // Binds and listens before returning, so a client can connect at once. Links are served one
  // after another: the next accept waits until the current link is closed.
  StandIn(asio::io_context& io, const std::string& path, Answer answer)
      : acceptor(std::make_shared<asio::local::stream_protocol::acceptor>(
            io, asio::local::stream_protocol::endpoint(path))) {
    rt::spawn(io,
              [acceptor = acceptor, links = links, closed = closed, requests = requests,
               answer]() -> asio::awaitable<void> {
                for (;;) {
                  auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
                  // The destructor closes the acceptor, which completes the pending accept with an
                  // error and ends the coroutine here.
                  if (ec) co_return;
                  ++*links;
                  asio::streambuf buffer(1 << 20);
                  for (;;) {
                    auto [rec, n] = co_await asio::async_read_until(socket, buffer, '\n',
                                                                    asio::as_tuple(asio::use_awaitable));
                    if (rec) break;
                    // n counts the bytes up to and including the newline, so n - 1 drops it. The
                    // buffer may already hold part of the next request; consume(n) leaves that for
                    // the next round.
                    std::string line(asio::buffers_begin(buffer.data()),
                                     asio::buffers_begin(buffer.data()) + n - 1);
                    buffer.consume(n);
                    ++*requests;
                    auto frame = decodeFrame(line);
                    auto reply = answer(std::get<IpcRequest>(frame));
                    // An answer of nullopt means hang up without a reply.
                    if (!reply) break;
                    auto bytes = frameBytes(*reply);
                    auto [wec, _] = co_await asio::async_write(socket, asio::buffer(bytes),
                                                               asio::as_tuple(asio::use_awaitable));
                    if (wec) break;
                  }
                  socket.close();
                  // Also reached when the client closes, because the read then fails. For an
                  // answer that never gives nullopt, this count shows that the reader closed its
                  // link.
                  ++*closed;
                }
              });
  }
  ~StandIn() { acceptor->close(); }
};

// Copies the request's id, so that the refusal belongs to the request that is waiting for it.
IpcResponse failWith(const IpcRequest& r, std::string code) {
  IpcResponse out;
  out.id = r.id;
  out.error = IpcError(std::move(code), "refused");
  return out;
}

TEST_F(SupportLogReaderTest, IpcCodesGiveTheirReasonsAndTheLinkIsClosed) {
  struct Case {
    std::string code;
    R want;
  } cases[] = {{"unknown_method", R::helperTooOld},
               {"forbidden", R::notPermitted},
               {"closed", R::notRunning},
               {"internal", R::error},
               {"bad_request", R::error}};
  int round = 0;
  for (const auto& c : cases) {
    // Each round needs its own path: the socket file of the round before is still there, and a
    // second bind to it would fail.
    std::string path = dir.path() + "/old" + std::to_string(round++) + ".sock";
    StandIn helper(io, path, [code = c.code](const IpcRequest& r) { return failWith(r, code); });
    auto reads = read(path);
    EXPECT_EQ(reasonOf(reads.at("helper")), c.want) << c.code;
    EXPECT_EQ(reasonOf(reads.at("vpnclient")), c.want) << c.code;
    qb::testing::driveUntil(
        io, [&] { return *helper.closed == 1; }, 5s, real);
    EXPECT_EQ(*helper.links, 1) << c.code;   // one link for both sources
    EXPECT_EQ(*helper.closed, 1) << c.code;  // and it is closed
  }
  // A helper that hangs up in the middle: the link ended, as if it stopped.
  StandIn gone(io, dir.path() + "/gone.sock", [](const IpcRequest&) { return std::nullopt; });
  auto reads = read(dir.path() + "/gone.sock");
  EXPECT_EQ(reasonOf(reads.at("helper")), R::notRunning);
  EXPECT_EQ(reasonOf(reads.at("vpnclient")), R::notRunning);
}

// Pages of the size asked for, of 100-byte lines, until `total` bytes of the
// helper's log; the client log is one short line.
StandIn::Answer pagesOf(std::int64_t helperTotal) {
  return [helperTotal](const IpcRequest& r) -> std::optional<IpcResponse> {
    std::int64_t total = r.params.at("source") == "helper" ? helperTotal : 200;
    std::int64_t offset = r.params.at("offset").as_int64();
    // The last page may be shorter than asked. With the client log's total of 200 and a larger
    // max, the first page holds all 200 bytes and already says eof.
    std::int64_t n = std::min(r.params.at("max").as_int64(), total - offset);
    std::string data(static_cast<std::size_t>(n), 'x');
    // Newlines sit at absolute offsets 99, 199, 299 and so on, so the lines stay 100 bytes long
    // wherever the page borders fall.
    for (std::int64_t i = 0; i < n; ++i)
      if ((offset + i) % 100 == 99) data[static_cast<std::size_t>(i)] = '\n';
    IpcResponse out;
    out.id = r.id;
    out.result = bj::object{{"data", base64Encode(rt::toBytes(data))},
                            {"next", offset + n},
                            {"eof", offset + n >= total},
                            {"total", total},
                            {"truncated", false}};
    return out;
  };
}

TEST_F(SupportLogReaderTest, TheSixteenMebibyteGuard) {
  const std::int64_t guard = 16 * 1024 * 1024;
  {
    // A log of exactly 16777216 bytes is still accepted; the same log with one byte more, further
    // down, is an error.
    StandIn exact(io, dir.path() + "/exact.sock", pagesOf(guard));
    auto reads = read(dir.path() + "/exact.sock");
    ASSERT_TRUE(std::holds_alternative<SupportLogFound>(reads.at("helper")));
    const auto& found = std::get<SupportLogFound>(reads.at("helper"));
    // The newest 4 MiB start at offset 16777216 - 4194304 = 12582912, inside a line. The next line
    // starts at 12583000, which leaves 16777216 - 12583000 = 4194216 bytes.
    EXPECT_TRUE(found.truncated);
    // Cut to the cap at the first line start in the newest 4 MiB.
    EXPECT_EQ(found.data.size(), 4194216u);
    EXPECT_EQ(found.data.front(), 'x');
    EXPECT_EQ(readerText(reads.at("vpnclient")).size(), 200u);
  }
  StandIn over(io, dir.path() + "/over.sock", pagesOf(guard + 1));
  auto reads = read(dir.path() + "/over.sock");
  EXPECT_EQ(reasonOf(reads.at("helper")), R::error);
  // The oversized helper log must not spoil the client log. The request count below covers both
  // sources, hence the small margin over the pages that fit the guard.
  EXPECT_NE(reasonOf(reads.at("vpnclient")), R::error);
  // The download stopped at the guard instead of reading on.
  EXPECT_LE(*over.requests, guard / kDiagLogsPageBytes + 4);
}

}  // namespace
}  // namespace qb::helper

// Moves 1 GiB each way between a local client and a loopback edge through
// the CDN bridge and one TLS WebSocket lane, then the same through a pair of
// stunnel processes (a TLS tunnel on the same path), and prints throughput
// and the client side's CPU seconds per GiB for both; then sends 64-byte
// messages back and forth one at a time through each and prints the median
// round trip.
//
//   cdn_bridge_bench [MiB] [round trips]    (0 MiB: round trips only; 0 trips: bulk only)

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper/cdn/cdn_bridge.hpp"
#include "helper/cdn/connect_head.hpp"
#include "helper/tests/unit/cdn/test_edge.hpp"

namespace {

using namespace qb::helper;
using namespace qb::helper::testing;
using Clock = std::chrono::steady_clock;

// Directions are seen from the client. The mode also sets what `total` means along the way: bytes
// for up and down, round trips for pingPong.
enum class Mode { up, down, pingPong };

constexpr std::size_t kMessage = 64;
// Payload of one frame the edge sends. edgeSide packs 64 of them into a block, and 64 * 16384 is
// exactly 1 MiB, the unit main's totals come in.
constexpr std::size_t kNodeFrame = 16384;

// Reads another thread's CPU clock, so the edge and client threads of the same process stay out of
// the figure. The thread must not have been joined yet.
double threadCpu(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User plus system time of a process so far. The kernel counts in clock ticks: at 100 ticks a
// second, 120 user and 30 system ticks give 1.5 s.
double processCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The command name sits in parentheses and may itself hold spaces or brackets, so splitting
  // starts after the last ')' and the space behind it. The next field is number 3, where the loop
  // begins.
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Blocking client: connects and, with a head, sends it and reads the answer.
tcp::socket connectClient(asio::io_context& io, std::uint16_t port, const std::string& head) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  // Without this, small ping-pong messages could be held back to be merged, and the median would
  // show that delay.
  s.set_option(tcp::no_delay(true));
  // The stunnel case passes an empty head, because its tunnel carries the bytes with no CONNECT
  // exchange.
  if (!head.empty()) {
    asio::write(s, asio::buffer(head));
    // The read returns only after exactly 39 bytes. The answer must have that length: a shorter
    // one would block here, and the rest of a longer one would be taken for payload.
    char answer[39];
    asio::read(s, asio::buffer(answer));
  }
  return s;
}

struct Result {
  double seconds = 0;
  double cpu = 0;
  double medianRoundTrip = 0;  // seconds, ping-pong only
};

// The client's side of one case: `total` bytes one way, or `total` round
// trips of one message. Sending, it holds the connection until `arrived`.
Result runClient(std::uint16_t port, const std::string& head, Mode mode, std::size_t total,
                 const std::atomic<std::size_t>& arrived) {
  asio::io_context io;
  tcp::socket s = connectClient(io, port, head);
  Result r;
  // Started after connecting and the CONNECT exchange, so set-up time is not part of the result.
  const auto t0 = Clock::now();
  std::vector<char> chunk(262144, 'b');
  boost::system::error_code ec;
  // A finished write only means the local kernel took the bytes. The clock therefore runs on until
  // the far side has counted all of `total` in `arrived`.
  if (mode == Mode::up) {
    // `sent` may step past `total`, but the write is capped: 300000 bytes go out as 262144 and
    // then 37856.
    for (std::size_t sent = 0; sent < total; sent += chunk.size())
      asio::write(s, asio::buffer(chunk.data(), std::min(chunk.size(), total - sent)));
    while (arrived < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
  } else if (mode == Mode::down) {
    // The far end behind stunnel starts sending only once a byte has come in; the edge in
    // runBridge does not wait for it.
    asio::write(s, asio::buffer("g", 1));
    for (std::size_t got = 0; got < total && !ec;) got += s.read_some(asio::buffer(chunk), ec);
  } else {
    std::vector<double> trips;
    for (std::size_t i = 0; i < total; ++i) {
      const auto a = Clock::now();
      asio::write(s, asio::buffer(chunk.data(), kMessage));
      asio::read(s, asio::buffer(chunk.data(), kMessage));
      trips.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    }
    // Puts only the middle element in its place, with no full sort. With 5000 trips that is index
    // 2500, the upper of the two middle values. `total` must not be 0 here, which main ensures.
    std::nth_element(trips.begin(), trips.begin() + trips.size() / 2, trips.end());
    r.medianRoundTrip = trips[trips.size() / 2];
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  s.shutdown(tcp::socket::shutdown_send, ec);
  return r;
}

// Counts the payload bytes of client frames without unmasking them.
class PayloadCounter {
 public:
  std::size_t payload = 0;
  // Takes raw stream pieces cut at any point: a head or payload split between two calls carries on
  // from `_left` and `_head`. Opcodes are not looked at, so the payload of every frame counts.
  void add(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (_left > 0) {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(_left, n));
        payload += k;
        _left -= k;
        p += k;
        n -= k;
        continue;
      }
      _head.push_back(*p++);
      --n;
      if (_head.size() < 2) continue;
      const int len7 = _head[1] & 0x7F;
      // Two fixed bytes, the extended length if there is one, and the 4-byte mask key that client
      // frames carry. A 16384-byte payload has len7 126, so its head is 8 bytes, and length bytes
      // 0x40 0x00 give 64 * 256 = 16384.
      const std::size_t size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      if (_head.size() < size) continue;
      _left = static_cast<std::uint64_t>(len7);
      if (len7 >= 126) {
        _left = 0;
        for (std::size_t i = 2; i < size - 4; ++i) _left = (_left << 8) | _head[i];
      }
      // `_left` now decides what comes next: payload to skip, or for an empty frame the head of
      // the following one.
      _head.clear();
    }
  }

 private:
  // Payload bytes of the current frame still to come; 0 while a head is being gathered.
  std::uint64_t _left = 0;
  std::vector<std::uint8_t> _head;
};

// The edge's side of a case, on the edge's loop.
asio::awaitable<void> edgeSide(std::shared_ptr<EdgeConn> c, Mode mode, std::size_t total,
                               std::atomic<std::size_t>& received) {
  if (mode == Mode::pingPong) {
    co_await echoNode(c);
  } else if (mode == Mode::up) {
    PayloadCounter counter;
    std::vector<std::uint8_t> buf(262144);
    while (std::size_t n = co_await c->readRaw(buf)) {
      counter.add(buf.data(), n);
      // The counter holds the running total, so this is an assignment. runClient polls the value
      // from its own thread, hence the atomic.
      received = counter.payload;
    }
  } else {
    // Built once and sent repeatedly, so framing costs the edge nothing during the transfer.
    WsBytes block;
    const WsBytes payload(kNodeFrame, 'n');
    for (int i = 0; i < 64; ++i) {
      auto f = nodeFrame(wsop::kBinary, payload);
      block.insert(block.end(), f.begin(), f.end());
    }
    // Counts payload without frame heads and rounds up to whole blocks: 1 GiB takes 1024 sends.
    for (std::size_t sent = 0; sent < total; sent += 64 * kNodeFrame) co_await c->sendView(block);
  }
}

Result runBridge(Mode mode, std::size_t total) {
  TestPki pki = TestPki::make("DNS:edge.test");
  addLaneTrustedRoot(pki.caPem);
  std::atomic<std::size_t> received{0};

  // The edge on its own thread.
  asio::io_context edgeIo;
  auto edge = std::make_unique<TestEdge>(edgeIo, pki, std::vector<std::string>{"127.0.0.2"});
  if (mode == Mode::up) edge->answers["127.0.0.2"].noRead = true;
  edge->onUpgrade = [&](std::shared_ptr<EdgeConn> c) {
    qb::rt::spawn(edgeIo, edgeSide(c, mode, total, received));
  };
  // Keeps run() from returning while the loop has nothing to do; the same holds for `work` on the
  // bridge's loop.
  auto edgeWork = asio::make_work_guard(edgeIo);
  std::thread edgeThread([&] { edgeIo.run(); });

  // The bridge on its own thread, as in the service.
  asio::io_context io;
  CdnDialer::Settings s;
  s.endpoint.serverId = "bench";
  s.endpoint.hosts = {"edge.test"};
  s.endpoint.ports = {edge->port};
  s.endpoint.path = "/lane";
  // Maps the host name to the edge's loopback address, while the name itself stays the one the
  // certificate was made for.
  s.resolved = {{"edge.test", {"127.0.0.2"}}};
  auto bridge = CdnBridge::create(io.get_executor(), CdnDialer::create(s));
  // Set on the bridge's thread once start() is through. The port, user and password are read only
  // after this turns true.
  std::atomic<bool> started{false};
  auto work = asio::make_work_guard(io);
  qb::rt::spawn(io, [&]() -> asio::awaitable<void> {
    co_await bridge->start();
    started = true;
  });
  // Named for `perf report --comm`: bridge-up, bridge-down, bridge-pp.
  std::thread bridgeThread([&] {
    // Linux allows thread names of at most 15 characters, so these stay short.
    pthread_setname_np(pthread_self(), mode == Mode::up     ? "bridge-up"
                                       : mode == Mode::down ? "bridge-down"
                                                            : "bridge-pp");
    io.run();
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string head = "CONNECT bench:443 HTTP/1.1\r\nProxy-Authorization: " +
                           basicProxyAuth(bridge->user(), bridge->password()) + "\r\n\r\n";
  // Taken after the start and again before the join, so the difference covers the client's
  // connection and transfer but not the bridge's start-up.
  const double cpu0 = threadCpu(bridgeThread.native_handle());
  Result r = runClient(bridge->port(), head, mode, total, received);
  r.cpu = threadCpu(bridgeThread.native_handle()) - cpu0;

  asio::post(edgeIo, [&] { edge.reset(); });
  qb::rt::spawn(io, [&]() -> asio::awaitable<void> { co_await bridge->stop(); });
  work.reset();
  io.stop();
  bridgeThread.join();
  edgeWork.reset();
  edgeIo.stop();
  edgeThread.join();
  return r;
}

// Binding to port 0 lets the kernel choose. The acceptor closes on return, which frees the port
// for stunnel to bind.
std::uint16_t freePort(const char* addr) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(addr), 0));
  return a.local_endpoint().port();
}

pid_t startStunnel(const std::string& conf) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/stunnel4", "stunnel4", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves the parent's exit handlers and buffered output
    // alone; the parent notices when waitListening gives up.
    _exit(127);
  }
  return pid;
}

// Up to 500 tries with 10 ms between them, so about 5 s on refused connections before it throws. A
// successful probe is a real connection, which is closed at once and may show up at the far end.
void waitListening(std::uint16_t port, const char* addr) {
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address(addr), port), ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("stunnel did not listen");
}

// One connection at the far end behind the stunnel server: counts what
// comes, sends `total` bytes after a one-byte request, or echoes.
void serveFarConnection(tcp::socket s, Mode mode, std::size_t total, std::atomic<std::size_t>& received) {
  std::vector<char> buf(262144, 's');
  boost::system::error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  while (!ec) {
    // Blocks until the first bytes come. A probe's connection ends here with end of file and adds
    // nothing to the count.
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    if (mode == Mode::up) received += n;
    if (mode == Mode::pingPong) asio::write(s, asio::buffer(buf.data(), n), ec);
    if (mode == Mode::down) {
      for (std::size_t sent = 0; sent < total && !ec; sent += buf.size())
        asio::write(s, asio::buffer(buf.data(), std::min(buf.size(), total - sent)), ec);
      return;
    }
  }
}

// The far end: each connection on a thread of its own, since the readiness
// probes' connections may reach it after the measured one.
void serveFarEnd(tcp::acceptor& acc, Mode mode, std::size_t total, std::atomic<std::size_t>& received,
                 std::atomic<bool>& done) {
  std::vector<std::thread> connections;
  // accept blocks, so `done` is noticed only when a connection comes in; runStunnel makes one last
  // connection for that.
  while (!done) {
    boost::system::error_code ec;
    tcp::socket s = acc.accept(ec);
    if (ec || done) break;
    connections.emplace_back(
        [&, s = std::move(s)]() mutable { serveFarConnection(std::move(s), mode, total, received); });
  }
  // The threads hold references to this function's parameters, so they must end before it returns.
  // Each ends when its peer closes or its transfer is over.
  for (auto& t : connections) t.join();
}

Result runStunnel(Mode mode, std::size_t total) {
  TestPki pki = TestPki::make("DNS:edge.test");
  // The process id keeps benches running at the same time apart. The directory is removed at the
  // end of each case and made anew by the next.
  auto dir = std::filesystem::temp_directory_path() / ("qb-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // stunnel opens it.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const auto ca = write("ca.pem", pki.caPem);
  const auto cert = write("cert.pem", pki.certPem);
  const auto key = write("key.pem", pki.keyPem);

  asio::io_context farIo;
  tcp::acceptor farAcc(farIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto farPort = farAcc.local_endpoint().port();
  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  std::thread far([&] { serveFarEnd(farAcc, mode, total, received, done); });

  const auto serverPort = freePort("127.0.0.3");
  const auto clientPort = freePort("127.0.0.1");
  // Running in the foreground keeps stunnel in the forked process, so the pid from startStunnel is
  // right for processCpu, kill and waitpid.
  const auto serverConf = write(
      "server.conf", "foreground = yes\npid =\nsyslog = no\ndebug = 3\n[edge]\naccept = 127.0.0.3:" +
                         std::to_string(serverPort) + "\nconnect = 127.0.0.1:" + std::to_string(farPort) +
                         "\ncert = " + cert + "\nkey = " + key + "\n");
  const auto clientConf =
      write("client.conf",
            "foreground = yes\npid =\nsyslog = no\ndebug = 3\n[lane]\nclient = yes\naccept = 127.0.0.1:" +
                std::to_string(clientPort) + "\nconnect = 127.0.0.3:" + std::to_string(serverPort) +
                "\nCAfile = " + ca + "\nverifyChain = yes\ncheckHost = edge.test\nsni = edge.test\n");
  pid_t server = startStunnel(serverConf);
  pid_t client = startStunnel(clientConf);
  waitListening(serverPort, "127.0.0.3");
  waitListening(clientPort, "127.0.0.1");

  const double cpu0 = processCpu(client);
  Result r = runClient(clientPort, "", mode, total, received);
  // Must be read before the client is killed and reaped, since its /proc entry goes away then.
  r.cpu = processCpu(client) - cpu0;
  // Set before the wake-up connection, or the far end would serve that connection and block in
  // accept again. Ending both stunnels closes their connections, which lets the far end's threads
  // finish before the join.
  done = true;
  kill(client, SIGTERM);
  kill(server, SIGTERM);
  {
    // Wakes the far end's accept.
    tcp::socket wake(farIo);
    boost::system::error_code ignored;
    wake.connect(farAcc.local_endpoint(), ignored);
  }
  far.join();
  waitpid(client, nullptr, 0);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return r;
}

// `total` must not be 0. Throughput uses decimal megabytes but CPU time is per binary GiB: 512 MiB
// in 1 s with 0.5 s of CPU prints 536.9 MB/s and 1.000 CPU s/GiB.
void printBulk(const char* direction, std::size_t total, const Result& b, const Result& s) {
  const double gib = double(total) / double(1ull << 30);
  auto mbps = [&](const Result& r) { return double(total) / 1e6 / r.seconds; };
  std::printf("%s, %zu MiB:\n", direction, total >> 20);
  std::printf("  bridge+lane: %8.1f MB/s  %6.3f CPU s/GiB (bridge thread)\n", mbps(b), b.cpu / gib);
  std::printf("  stunnel4:    %8.1f MB/s  %6.3f CPU s/GiB (client process)\n", mbps(s), s.cpu / gib);
  std::printf("  throughput ratio bridge/stunnel: %.2f\n", mbps(b) / mbps(s));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the other side has closed then gives an error code instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const std::size_t trips = argc > 2 ? std::stoul(argv[2]) : 5000;
  // Shifting by 20 turns MiB into bytes: 1024 becomes 1073741824.
  const std::size_t total = mib << 20;
  if (total > 0) {
    Result bu = runBridge(Mode::up, total);
    Result su = runStunnel(Mode::up, total);
    printBulk("client to edge", total, bu, su);
    Result bd = runBridge(Mode::down, total);
    Result sd = runStunnel(Mode::down, total);
    printBulk("edge to client", total, bd, sd);
  }
  if (trips == 0) return 0;
  Result bp = runBridge(Mode::pingPong, trips);
  Result sp = runStunnel(Mode::pingPong, trips);
  std::printf("%zu-byte round trips, one at a time, %zu of them:\n", kMessage, trips);
  std::printf("  bridge+lane: median %7.1f us\n", bp.medianRoundTrip * 1e6);
  std::printf("  stunnel4:    median %7.1f us\n", sp.medianRoundTrip * 1e6);
  // Here a ratio below 1 means the bridge is quicker, the reverse of the throughput ratio.
  std::printf("  median ratio bridge/stunnel: %.2f\n", bp.medianRoundTrip / sp.medianRoundTrip);
  return 0;
}

// Moves 1 GiB from a local client through the CDN bridge and one TLS
// WebSocket lane to a loopback edge, then the same through a pair of
// stunnel processes (a TLS tunnel on the same path), and prints throughput
// and the client side's CPU seconds per GiB for both.
//
//   cdn_bridge_bench [MiB]

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

double threadCpu(pthread_t t) {
  clockid_t id;
  pthread_getcpuclockid(t, &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double processCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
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

// Blocking client: connects, optionally sends a head and reads the answer,
// then writes `total` bytes.
void sendAll(std::uint16_t port, const std::string& head, std::size_t total) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.set_option(tcp::no_delay(true));
  if (!head.empty()) {
    asio::write(s, asio::buffer(head));
    char answer[39];
    asio::read(s, asio::buffer(answer));
  }
  std::vector<char> chunk(262144, 'b');
  for (std::size_t sent = 0; sent < total; sent += chunk.size())
    asio::write(s, asio::buffer(chunk.data(), std::min(chunk.size(), total - sent)));
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  char c;
  s.read_some(asio::buffer(&c, 1), ec);  // until the far side closes
}

struct Result {
  double seconds;
  double cpu;
};

Result runBridge(std::size_t total) {
  TestPki pki = TestPki::make("DNS:edge.test");
  addLaneTrustedRoot(pki.caPem);
  std::atomic<std::size_t> received{0};

  // The edge on its own thread.
  asio::io_context edgeIo;
  auto edge = std::make_unique<TestEdge>(edgeIo, pki, std::vector<std::string>{"127.0.0.2"});
  edge->onUpgrade = [&](std::shared_ptr<EdgeConn> c) {
    qb::rt::spawn(edgeIo, [c, &received]() -> asio::awaitable<void> {
      while (auto f = co_await c->nextFrame()) received += f->payload.size();
    });
  };
  auto edgeWork = asio::make_work_guard(edgeIo);
  std::thread edgeThread([&] { edgeIo.run(); });

  // The bridge on its own thread, as in the service.
  asio::io_context io;
  CdnDialer::Settings s;
  s.endpoint.serverId = "bench";
  s.endpoint.hosts = {"edge.test"};
  s.endpoint.ports = {edge->port};
  s.endpoint.path = "/lane";
  s.resolved = {{"edge.test", {"127.0.0.2"}}};
  auto bridge = CdnBridge::create(io.get_executor(), CdnDialer::create(s));
  std::atomic<bool> started{false};
  auto work = asio::make_work_guard(io);
  qb::rt::spawn(io, [&]() -> asio::awaitable<void> {
    co_await bridge->start();
    started = true;
  });
  std::thread bridgeThread([&] { io.run(); });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string head = "CONNECT bench:443 HTTP/1.1\r\nProxy-Authorization: " +
                           basicProxyAuth(bridge->user(), bridge->password()) + "\r\n\r\n";
  const double cpu0 = threadCpu(bridgeThread.native_handle());
  const auto t0 = Clock::now();
  std::thread client([&] { sendAll(bridge->port(), head, total); });
  while (received < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto t1 = Clock::now();
  const double cpu1 = threadCpu(bridgeThread.native_handle());

  asio::post(edgeIo, [&] { edge.reset(); });
  qb::rt::spawn(io, [&]() -> asio::awaitable<void> { co_await bridge->stop(); });
  client.join();
  work.reset();
  io.stop();
  bridgeThread.join();
  edgeWork.reset();
  edgeIo.stop();
  edgeThread.join();
  return {std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0};
}

std::uint16_t freePort(const char* addr) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(addr), 0));
  return a.local_endpoint().port();
}

pid_t startStunnel(const std::string& conf) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/stunnel4", "stunnel4", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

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

Result runStunnel(std::size_t total) {
  TestPki pki = TestPki::make("DNS:edge.test");
  auto dir = std::filesystem::temp_directory_path() / ("qb-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  const auto ca = write("ca.pem", pki.caPem);
  const auto cert = write("cert.pem", pki.certPem);
  const auto key = write("key.pem", pki.keyPem);

  // The sink behind the server side.
  asio::io_context sinkIo;
  tcp::acceptor sinkAcc(sinkIo, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto sinkPort = sinkAcc.local_endpoint().port();
  std::atomic<std::size_t> received{0};
  // Also takes the readiness probes, one connection after another.
  std::thread sink([&] {
    std::vector<char> buf(262144);
    while (received < total) {
      tcp::socket s = sinkAcc.accept();
      boost::system::error_code ec;
      while (received < total) {
        auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        received += n;
      }
    }
  });

  const auto serverPort = freePort("127.0.0.3");
  const auto clientPort = freePort("127.0.0.1");
  const auto serverConf = write(
      "server.conf", "foreground = yes\npid =\nsyslog = no\ndebug = 3\n[edge]\naccept = 127.0.0.3:" +
                         std::to_string(serverPort) + "\nconnect = 127.0.0.1:" + std::to_string(sinkPort) +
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
  const auto t0 = Clock::now();
  std::thread sender([&] { sendAll(clientPort, "", total); });
  while (received < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const auto t1 = Clock::now();
  const double cpu1 = processCpu(client);
  kill(client, SIGTERM);
  kill(server, SIGTERM);
  sink.join();
  sender.join();
  waitpid(client, nullptr, 0);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return {std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0};
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  const std::size_t total = mib << 20;
  const double gib = double(total) / double(1ull << 30);
  Result b = runBridge(total);
  std::fprintf(stderr, "bridge run done\n");
  Result s = runStunnel(total);
  auto mbps = [&](const Result& r) { return double(total) / 1e6 / r.seconds; };
  std::printf("moved %zu MiB one way on loopback\n", mib);
  std::printf("bridge+lane: %8.1f MB/s  %6.3f CPU s/GiB (bridge thread)\n", mbps(b), b.cpu / gib);
  std::printf("stunnel4:    %8.1f MB/s  %6.3f CPU s/GiB (client process)\n", mbps(s), s.cpu / gib);
  std::printf("throughput ratio bridge/stunnel: %.2f\n", mbps(b) / mbps(s));
  return 0;
}

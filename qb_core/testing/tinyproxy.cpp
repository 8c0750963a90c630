/*
 * Runs tinyproxy as a child process and returns from the constructor once the proxy accepts
 * connections, so a test can use the port at once. The port is chosen first, then written to a
 * configuration file in the temporary folder, and only then is the child forked to read that file.
 * The destructor hands the child's process id to stopChild().
 */
#include "qb_core/testing/tinyproxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "qb_core/testing/child_stop.hpp"

namespace qb::testing {

namespace {

constexpr const char* kProgram = "/usr/bin/tinyproxy";

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A port the kernel just handed out and took back: free for the proxy.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel choose; getsockname() then writes the chosen port back into
  // this same address.
  auto a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("tinyproxy: no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

bool Tinyproxy::available() { return ::access(kProgram, X_OK) == 0; }

Tinyproxy::Tinyproxy(const TinyproxyOptions& options) {
  _port = freePort();
  const std::string conf = _dir.path() + "/tinyproxy.conf";
  {
    // The inner block closes the stream, so the settings are on disk before the child reads them.
    std::ofstream out(conf);
    out << "Port " << _port << "\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\nAllow 127.0.0.1\n"
        << "LogLevel Critical\n";
    if (!options.user.empty()) out << "BasicAuth " << options.user << " " << options.password << "\n";
    for (int p : options.connectPorts) out << "ConnectPort " << p << "\n";
  }
  // The -d flag below keeps tinyproxy in the foreground, so _pid stays the id of the proxy itself.
  _pid = ::fork();
  if (_pid < 0) throw std::runtime_error("tinyproxy: fork failed");
  if (_pid == 0) {
    // A blocked or ignored SIGTERM of the test would outlive the exec and
    // keep the proxy from ending.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execl(kProgram, kProgram, "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Tries up to 250 times with 20 ms pauses, about 5 seconds; a refused connection only means the
  // proxy is not listening yet.
  for (int i = 0; i < 250; ++i) {
    if (accepts(_port)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("tinyproxy did not start");
}

Tinyproxy::~Tinyproxy() { stopChild(_pid); }

}  // namespace qb::testing

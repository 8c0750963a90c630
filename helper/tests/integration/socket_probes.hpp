#pragma once

// Traffic probes of the integration tests: UDP receivers on a peer and
// senders that tell whether a datagram got through, and a TCP connect with a
// short limit, for showing what a firewall lets out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace qb::helper::testing {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(_fd, other._fd);
    return *this;
  }
  int get() const { return _fd; }

 private:
  int _fd = -1;
};

inline sockaddr_storage address(const std::string& ip, int port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    throw std::runtime_error("bad test address " + ip);
  }
  return storage;
}

inline Fd boundSocket(int type, const std::string& ip, int port) {
  socklen_t length = 0;
  auto where = address(ip, port, length);
  Fd fd(::socket(where.ss_family, type | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&where), length) != 0) {
    throw std::runtime_error("cannot bind " + ip + ":" + std::to_string(port) + ": " + std::strerror(errno));
  }
  if (type == SOCK_STREAM && ::listen(fd.get(), 64) != 0) throw std::runtime_error("listen failed");
  return fd;
}

// A UDP receiver on the peer side.
struct Target {
  std::string ip;
  int port;
  Fd fd;
};

// Whether a datagram sent now to `target` (from `sourcePort` when given) arrives.
inline bool udpPasses(Target& target, std::optional<int> sourcePort = std::nullopt) {
  static int serial = 0;
  std::string token = "probe-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  Fd sender =
      sourcePort ? boundSocket(SOCK_DGRAM, "0.0.0.0", *sourcePort) : Fd(::socket(AF_INET, SOCK_DGRAM, 0));
  socklen_t length = 0;
  auto to = address(target.ip, target.port, length);
  // A drop in the output hook shows as EPERM here; the receiver is the proof.
  ::sendto(sender.get(), token.data(), token.size(), 0, reinterpret_cast<sockaddr*>(&to), length);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{target.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    ssize_t n = ::recv(target.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0 && std::string(buffer, n) == token) return true;
  }
  return false;
}

// Empties a receiver of datagrams that are already there.
inline int drain(Target& target) {
  int count = 0;
  char buffer[256];
  while (::recv(target.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++count;
  return count;
}

enum class Connect { connected, refused, failed };

// A TCP connect with a short limit (a dropped SYN never answers).
inline Connect tcpConnect(const std::string& ip, int port) {
  socklen_t length = 0;
  auto to = address(ip, port, length);
  Fd fd(::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), length) == 0) return Connect::connected;
  if (errno == ECONNREFUSED) return Connect::refused;
  if (errno != EINPROGRESS) return Connect::failed;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 1500) <= 0) return Connect::failed;
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
  if (error == 0) return Connect::connected;
  return error == ECONNREFUSED ? Connect::refused : Connect::failed;
}

}  // namespace qb::helper::testing

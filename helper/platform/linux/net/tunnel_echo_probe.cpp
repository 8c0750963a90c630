#include "helper/platform/linux/net/tunnel_echo_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "helper/platform/tunnel_link.hpp"
#include "qb_core/mtu/echo_packet.hpp"

namespace qb::helper {

namespace {

// Small: the probe asks only whether anything answers.
constexpr int kPayloadBytes = 16;
// Messages read per call at most, so a flood of ICMP cannot hold the loop.
constexpr int kMaxReadsPerCall = 256;
// What the adapter counts of a message beside its IP packet: the Ethernet
// header.
constexpr std::int64_t kFrameHeaderBytes = 14;

// The ICMP types that report a packet not delivered.
bool isIcmpError(std::uint8_t type) {
  return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

std::string dotted(std::uint32_t address) {
  in_addr a{};
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

std::unique_ptr<TunnelEchoProbe> TunnelEchoProbe::open(const std::string& interfaceName, std::string& why) {
  why.clear();
  for (bool raw : {true, false}) {
    const int type = (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK;
    const int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
    if (fd < 0) {
      why += std::string(why.empty() ? "" : "; ") + (raw ? "raw" : "ping") + " socket: " + errnoName(errno);
      continue;
    }
    // Out of the adapter and in from it only: the physical route never
    // carries a probe, and replies from elsewhere do not count.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interfaceName.c_str(),
                     static_cast<socklen_t>(interfaceName.size())) != 0) {
      why += std::string(why.empty() ? "" : "; ") + "bind to " + interfaceName + ": " + errnoName(errno);
      ::close(fd);
      continue;
    }
    return std::unique_ptr<TunnelEchoProbe>(new TunnelEchoProbe(fd, raw));
  }
  return nullptr;
}

TunnelEchoProbe::~TunnelEchoProbe() { ::close(_fd); }

int TunnelEchoProbe::send(const std::vector<std::string>& targets) {
  int handed = 0;
  for (const auto& target : targets) {
    auto address = parseIpv4(target);
    if (!address) continue;
    const auto request = icmpEchoRequest(kPayloadBytes, echoSequenceAfter(_sent++));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(*address);
    if (::sendto(_fd, request.data(), request.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) >= 0)
      ++handed;
  }
  return handed;
}

std::vector<std::string> TunnelEchoProbe::replies() {
  std::vector<std::string> from;
  std::array<std::uint8_t, 256> buffer{};
  _errorBytes = 0;
  for (int i = 0; i < kMaxReadsPerCall; ++i) {
    sockaddr_in source{};
    socklen_t length = sizeof source;
    // MSG_TRUNC: the whole message's length, past what the buffer holds.
    const auto whole = ::recvfrom(_fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                  reinterpret_cast<sockaddr*>(&source), &length);
    if (whole < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(whole), buffer.size());
    std::size_t at = 0;
    if (_raw) {
      // A raw socket sees every ICMP message of the adapter: the errors are
      // counted, and only echo replies to an identifier of ours are ours.
      if (n < 20 || (buffer[0] >> 4) != 4) continue;
      at = 4 * static_cast<std::size_t>(buffer[0] & 0x0f);
      if (n > at && isIcmpError(buffer[at])) {
        _errorBytes += whole + kFrameHeaderBytes;
        continue;
      }
    }
    if (n < at + 8 || buffer[at] != 0 || buffer[at + 1] != 0) continue;
    if (_raw && (buffer[at + 4] != 'Q' || buffer[at + 5] != 'B')) continue;
    from.push_back(dotted(source.sin_addr.s_addr));
  }
  return from;
}

TunnelProbeFactory tunnelEchoProbeFactory() {
  return [](std::string& why) -> std::unique_ptr<TunnelProbe> {
    return TunnelEchoProbe::open(TunnelLink::kTunnelInterface, why);
  };
}

}  // namespace qb::helper

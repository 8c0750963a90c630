/*
 * Sends one don't-fragment ICMP echo and blocks until a reply, an error report or the time-out
 * settles it. The entry function opens a socket, ping first and raw second, and hands it to a loop
 * that sends once, then polls, reads the error queue and receives. System calls go through
 * EchoSyscalls, whose failures come back as negated errno values, so the callers flip the sign
 * before they compare or name them. Nothing is kept between calls: the socket lives for one echo.
 */
#include "qb_core/mtu/linux_echo_blocking.hpp"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "qb_core/mtu/echo_packet.hpp"

namespace qb {

namespace {

// Compared with the sign-flipped results of EchoSyscalls, not with the global errno.
constexpr int kEINTR = 4;
constexpr int kEAGAIN = 11;
constexpr int kEMSGSIZE = 90;

EchoResult noReply(std::optional<std::string> detail = std::nullopt) {
  return {EchoOutcome::noReply, std::move(detail)};
}

// What a queued report says, for the echo's detail.
std::string describe(const QueuedEchoError& report) {
  // Type 3 code 4 is the router's answer to a packet that is too big for its next link and may not
  // be fragmented; info then holds that link's MTU.
  if (report.icmp && report.type == 3 && report.code == 4)
    return "fragmentation needed (next hop MTU " + std::to_string(report.info) + ")";
  if (report.icmp)
    return "ICMP error type " + std::to_string(report.type) + " code " + std::to_string(report.code);
  return "error report: " + errnoName(report.error);
}

// Decides whether a received packet answers this very echo. A raw socket delivers the IP header as
// well and sees other ICMP traffic of the host, so it needs more checks than a ping socket, which
// delivers the ICMP message alone.
bool isReply(const std::vector<std::uint8_t>& buf, std::size_t n, bool raw, std::uint32_t address,
             std::uint16_t sequence) {
  std::size_t at = 0;
  if (raw) {
    // The shortest IPv4 header has 20 bytes; this length check also makes the fixed offsets up to
    // 15 safe to read. Protocol 1 is ICMP.
    if (n < 20 || (buf[0] >> 4) != 4 || buf[9] != 1) return false;
    std::uint32_t source = (std::uint32_t(buf[12]) << 24) | (std::uint32_t(buf[13]) << 16) |
                           (std::uint32_t(buf[14]) << 8) | std::uint32_t(buf[15]);
    if (source != address) return false;
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x4f with full options gives 60.
    at = 4 * static_cast<std::size_t>(buf[0] & 0x0f);
  }
  // Checked again because options move the ICMP header: at 60 the packet needs 68 bytes.
  if (n < at + 8) return false;
  // Type 0 is an echo reply; a request, type 8, is turned away here, as when a raw socket probes
  // its own host.
  if (buf[at] != 0 || buf[at + 1] != 0) return false;
  std::uint16_t seq = static_cast<std::uint16_t>((buf[at + 6] << 8) | buf[at + 7]);
  if (seq != sequence) return false;
  // The kernel rewrites the identifier of a ping socket's echoes.
  if (raw && (buf[at + 4] != 'Q' || buf[at + 5] != 'B')) return false;
  return true;
}

EchoResult echoOn(EchoSyscalls& sys, int fd, bool raw, std::uint32_t address, int size, int timeoutMs,
                  std::uint16_t sequence) {
  // Without the don't-fragment setting an oversized probe could be split and still answered, which
  // would prove nothing about the path, so a refusal ends the echo.
  if (int rc = sys.setDontFragment(fd); rc < 0) {
    return EchoResult::unavailable("IP_MTU_DISCOVER refused: " + errnoName(-rc));
  }
  // Not fatal: without the queue a refused echo is only found out later.
  sys.setReceiveErrors(fd);
  auto request = icmpEchoRequest(size, sequence);
  if (long sent = sys.sendTo(fd, address, request); sent < 0) {
    // The packet is larger than the MTU the kernel knows for this route, so nothing left the
    // machine.
    if (-sent == kEMSGSIZE) return {EchoOutcome::tooBigLocal, std::nullopt};
    // No route, or a local firewall refused it: nothing was probed.
    return EchoResult::unavailable("send: " + errnoName(static_cast<int>(-sent)));
  }
  // A raw receive also needs room for an IP header of up to 60 bytes and the 8 of ICMP; 84 covers
  // both.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size) + 84);
  auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Measured from the start on each pass, so stray packets and signals cannot stretch the wait:
    // after 400 of 1000 ms, 600 are left.
    long left = timeoutMs - static_cast<long>(elapsed.count());
    // Must come before the poll, which takes a negative time as no limit at all.
    if (left < 1) return noReply();
    int ready = sys.waitReadable(fd, static_cast<int>(left));
    if (ready == 0) return noReply();
    if (ready < 0) {
      if (-ready == kEINTR) continue;
      return noReply("poll: " + errnoName(-ready));
    }
    // A router's report on this echo: it will get no reply, as the time-out
    // would have found a second later. Reading it also clears the socket's
    // pending error, so the receive below does not fail on it.
    QueuedEchoError report;
    if (sys.readError(fd, report) > 0) return noReply(describe(report));
    long n = sys.recv(fd, buffer);
    if (n < 0) {
      // Readiness can turn out to be empty; go back and wait for the time that is left.
      if (-n == kEAGAIN || -n == kEINTR) continue;
      return noReply("recv: " + errnoName(static_cast<int>(-n)));
    }
    // A packet that does not match is dropped and the loop goes on.
    if (isReply(buffer, static_cast<std::size_t>(n), raw, address, sequence))
      return {EchoOutcome::reply, std::nullopt};
  }
}

}  // namespace

int LibcEchoSyscalls::openSocket(Kind kind) {
  int type = (kind == Kind::ping ? SOCK_DGRAM : SOCK_RAW) | SOCK_CLOEXEC;
  int fd = ::socket(AF_INET, type, IPPROTO_ICMP);
  return fd < 0 ? -errno : fd;
}

int LibcEchoSyscalls::setDontFragment(int fd) {
  int value = IP_PMTUDISC_DO;
  return ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &value, sizeof value) == 0 ? 0 : -errno;
}

long LibcEchoSyscalls::sendTo(int fd, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = 0;
  to.sin_addr.s_addr = htonl(address);
  auto n = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n < 0 ? -errno : static_cast<long>(n);
}

int LibcEchoSyscalls::setReceiveErrors(int fd) {
  int on = 1;
  return ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0 ? 0 : -errno;
}

int LibcEchoSyscalls::readError(int fd, QueuedEchoError& report) {
  // The quoted packet is not needed: only the report in the control data.
  std::uint8_t quoted[64];
  // Aligned because the CMSG macros read cmsghdr structures straight out of this buffer.
  alignas(cmsghdr) std::uint8_t control[256];
  iovec io{quoted, sizeof quoted};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return errno == EAGAIN ? 0 : -errno;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
    sock_extended_err ee{};
    // Copied out rather than cast, so the control data's alignment for this type does not matter.
    std::memcpy(&ee, CMSG_DATA(c), sizeof ee);
    report.error = static_cast<int>(ee.ee_errno);
    report.icmp = ee.ee_origin == SO_EE_ORIGIN_ICMP;
    report.type = ee.ee_type;
    report.code = ee.ee_code;
    report.info = ee.ee_info;
    return 1;
  }
  // A message without an IP_RECVERR record counts as no report.
  return 0;
}

int LibcEchoSyscalls::waitReadable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, milliseconds);
  return rc < 0 ? -errno : rc;
}

long LibcEchoSyscalls::recv(int fd, std::span<std::uint8_t> buffer) {
  // Must not block even after a successful poll, or the echo could outlast its time-out.
  auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  return n < 0 ? -errno : static_cast<long>(n);
}

void LibcEchoSyscalls::close(int fd) { ::close(fd); }

// Only a socket that fails to open leads on to the next kind; once one is open, its result is
// final, even when a later call on it fails.
EchoResult linuxEchoBlocking(EchoSyscalls& sys, std::uint32_t address, int payloadSize, int timeoutMs,
                             std::uint16_t sequence) {
  std::vector<std::string> refusals;
  bool permission = false;
  for (auto kind : {EchoSyscalls::Kind::ping, EchoSyscalls::Kind::raw}) {
    bool raw = kind == EchoSyscalls::Kind::raw;
    int fd = sys.openSocket(kind);
    if (fd < 0) {
      refusals.push_back(std::string(raw ? "raw" : "ping") + " socket: " + errnoName(-fd));
      if (-fd == EACCES || -fd == EPERM) permission = true;
      continue;
    }
    // Closes the descriptor on every way out, including an exception from building the request or
    // the buffer.
    struct Closer {
      EchoSyscalls& sys;
      int fd;
      ~Closer() { sys.close(fd); }
    } closer{sys, fd};
    return echoOn(sys, fd, raw, address, payloadSize, timeoutMs, sequence);
  }
  // Reached only when both kinds were refused; the detail joins the reasons, as in "no ICMP echo
  // socket (ping socket: EACCES (permission denied); raw socket: EPERM (operation not
  // permitted))".
  std::string detail = "no ICMP echo socket (";
  for (std::size_t i = 0; i < refusals.size(); ++i) detail += (i ? "; " : "") + refusals[i];
  detail += ")";
  if (permission) detail += ": net.ipv4.ping_group_range excludes this group and a raw socket needs root";
  return EchoResult::unavailable(detail);
}

}  // namespace qb

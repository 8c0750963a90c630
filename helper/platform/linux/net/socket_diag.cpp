#include "helper/platform/linux/net/socket_diag.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qb::helper {

namespace {

// Listeners of one port are a handful; more answers than this is no answer.
constexpr std::size_t kDiagEntryLimit = 4096;
// Bound a dump that never ends (the kernel answers at once) and datagrams
// that other processes send to the socket.
constexpr int kDiagWaitSeconds = 1;
constexpr int kDiagDatagramLimit = 256;

// NLMSG_OK and NLMSG_NEXT in unsigned arithmetic: the macros compare the
// header's unsigned length with a signed one.
bool wholeMessage(const nlmsghdr* header, std::size_t left) {
  return left >= sizeof(nlmsghdr) && header->nlmsg_len >= sizeof(nlmsghdr) && header->nlmsg_len <= left;
}
nlmsghdr* nextMessage(nlmsghdr* header, std::size_t& left) {
  const std::size_t step = NLMSG_ALIGN(header->nlmsg_len);
  if (step >= left) {
    left = 0;
    return header;
  }
  left -= step;
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(header) + step);
}

class DiagSocket {
 public:
  DiagSocket() : _fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (_fd >= 0) ::close(_fd);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  int fd() const noexcept { return _fd; }

 private:
  int _fd;
};

// The address as "/proc/net/tcp(6)" writes it: each 32-bit word of the
// address as it lies in memory, in hex.
std::string tableAddressText(const std::uint32_t* words, int count) {
  std::string text;
  char word[9];
  for (int i = 0; i < count; ++i) {
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(words[i]));
    text += word;
  }
  return text;
}

// Appends the listeners of `family` on `port`; false when the dump failed.
bool dumpFamily(int fd, int family, int port, std::uint32_t seq, std::vector<TcpSocketEntry>& out) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1U << TCP_LISTEN;
  message.request.id.idiag_sport = htons(static_cast<std::uint16_t>(port));
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message))
    return false;

  alignas(nlmsghdr) char buffer[32768];
  for (int datagrams = 0; datagrams < kDiagDatagramLimit; ++datagrams) {
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const auto got =
        ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got <= 0) return false;
    // Only the kernel's answer counts, not a datagram another process sent.
    if (fromLength != sizeof from || from.nl_pid != 0) continue;
    auto left = static_cast<std::size_t>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); wholeMessage(header, left);
         header = nextMessage(header, left)) {
      if (header->nlmsg_seq != seq) continue;
      if (header->nlmsg_type == NLMSG_DONE) return true;
      if (header->nlmsg_type == NLMSG_ERROR) return false;
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      if (socket->idiag_state != TCP_LISTEN || ntohs(socket->id.idiag_sport) != port) continue;
      if (socket->idiag_family != family || out.size() >= kDiagEntryLimit) return false;
      TcpSocketEntry entry;
      entry.localAddress = tableAddressText(socket->id.idiag_src, family == AF_INET ? 1 : 4);
      entry.localPort = port;
      entry.state = TcpSocketEntry::kListen;
      entry.uid = socket->idiag_uid;
      entry.inode = socket->idiag_inode;
      out.push_back(std::move(entry));
    }
  }
  return false;
}

}  // namespace

std::optional<std::vector<TcpSocketEntry>> diagListeningSockets(int port) {
  if (port <= 0 || port > 65535) return std::nullopt;
  DiagSocket diag;
  if (diag.fd() < 0) return std::nullopt;
  timeval wait{kDiagWaitSeconds, 0};
  if (::setsockopt(diag.fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) return std::nullopt;
  std::vector<TcpSocketEntry> entries;
  if (!dumpFamily(diag.fd(), AF_INET, port, 1, entries)) return std::nullopt;
  if (!dumpFamily(diag.fd(), AF_INET6, port, 2, entries)) return std::nullopt;
  return entries;
}

}  // namespace qb::helper

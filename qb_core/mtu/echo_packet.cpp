/*
 * Builds the bytes of an echo probe and holds the pure helpers around it. The request builder runs
 * the checksum over its own buffer once all other bytes are set. The sequence counter is the only
 * state kept between calls, and it is atomic.
 */
#include "qb_core/mtu/echo_packet.hpp"

#include <atomic>

namespace qb {

std::vector<std::uint8_t> icmpEchoRequest(int payloadSize, std::uint16_t sequence) {
  // A negative size counts as zero, which leaves the bare 8-byte header.
  std::vector<std::uint8_t> msg(8 + static_cast<std::size_t>(payloadSize < 0 ? 0 : payloadSize));
  msg[0] = 8;  // echo request
  msg[1] = 0;
  msg[4] = 'Q';
  msg[5] = 'B';
  msg[6] = static_cast<std::uint8_t>(sequence >> 8);
  msg[7] = static_cast<std::uint8_t>(sequence & 0xff);
  for (std::size_t i = 8; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>((i - 8) % 256);
  // Bytes 2 and 3 are still zero here, as the checksum must be taken with its own field empty.
  std::uint16_t sum = internetChecksum(msg);
  msg[2] = static_cast<std::uint8_t>(sum >> 8);
  msg[3] = static_cast<std::uint8_t>(sum & 0xff);
  return msg;
}

std::uint16_t internetChecksum(const std::vector<std::uint8_t>& bytes) {
  // Carries gather above bit 15 and are folded back in below: 0x1fffe becomes 0xfffe + 1 = 0xffff.
  std::uint64_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += (static_cast<std::uint32_t>(bytes[i]) << 8) | bytes[i + 1];
  // An odd last byte is the high half of a word padded with zero: a lone 0x01 adds 0x0100.
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
  std::uint32_t value = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t digits = 0;
    unsigned number = 0;
    // Reads up to four digits, so "1234" is caught as too long below while the number stays far
    // from overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      number = number * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || number > 255) return std::nullopt;
    value = (value << 8) | number;
  }
  if (pos != text.size()) return std::nullopt;
  return value;
}

std::uint16_t echoSequenceAfter(std::uint32_t counter) {
  // 0 gives 1, 65534 gives 65535 and 65535 gives 1, so zero is never handed out.
  return static_cast<std::uint16_t>(counter % 65535 + 1);
}

std::uint16_t nextEchoSequence() {
  // One counter per process; echoes may start from more than one loop.
  static std::atomic<std::uint32_t> counter{0};
  // The counter holds the last number given. A failed exchange reloads prev, so the next number is
  // worked out afresh and two threads cannot take the same step.
  std::uint32_t prev = counter.load();
  std::uint16_t next = echoSequenceAfter(prev);
  while (!counter.compare_exchange_weak(prev, next)) next = echoSequenceAfter(prev);
  return next;
}

std::string errnoName(int err) {
  switch (err) {
    case 1:
      return "EPERM (operation not permitted)";
    case 13:
      return "EACCES (permission denied)";
    case 90:
      return "EMSGSIZE (message too long)";
    case 93:
      return "EPROTONOSUPPORT";
    case 97:
      return "EAFNOSUPPORT";
    case 101:
      return "ENETUNREACH (network unreachable)";
    case 113:
      return "EHOSTUNREACH (no route to host)";
    default:
      return "errno " + std::to_string(err);
  }
}

}  // namespace qb

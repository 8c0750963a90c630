#pragma once

// The bytes of one don't-fragment echo probe and the small pure helpers
// around it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// An ICMP echo request: identifier "QB", the sequence, and a payload whose
// byte i is i modulo 256; checksum filled in last.
std::vector<std::uint8_t> icmpEchoRequest(int payloadSize, std::uint16_t sequence);

// The Internet checksum (RFC 1071) of `bytes`.
std::uint16_t internetChecksum(const std::vector<std::uint8_t>& bytes);

// Dotted IPv4 ("a.b.c.d", each 1 to 3 digits and at most 255) as one 32-bit
// value, the first number in the highest byte.
std::optional<std::uint32_t> parseIpv4(std::string_view text);

// The sequence number after `counter`: 1 to 65535, then 1 again.
std::uint16_t echoSequenceAfter(std::uint32_t counter);
// Takes the process's next echo sequence number.
std::uint16_t nextEchoSequence();

// "EPERM (operation not permitted)", ..., or "errno <n>".
std::string errnoName(int err);

}  // namespace qb

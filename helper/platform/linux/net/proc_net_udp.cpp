/*
 * Finds the remote ports that user-0 UDP sockets have on given addresses. The address texts are
 * first converted to the kernel's hex form and sorted by length into one set per table; each
 * table's text is then filtered line by line against its set, and the ports of both are merged.
 * Matching is plain string comparison, so both sides must use the same upper-case digits.
 */
#include "helper/platform/linux/net/proc_net_udp.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "helper/platform/linux/net/proc_net_fields.hpp"

namespace qb::helper {

namespace {

// An endpoint with the address's hex digits upper-cased, as procNetAddress
// writes them.
bool udpTableEndpoint(std::string_view text, std::string& address, int& port) {
  if (!proc_net::parseEndpoint(text, address, port)) return false;
  for (char& c : address)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return true;
}

std::string hexWords(const unsigned char* bytes, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    std::uint32_t word = 0;
    std::memcpy(&word, bytes + at, 4);
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
    out += text;
  }
  return out;
}

}  // namespace

std::string procNetAddress(const std::string& address) {
  unsigned char bytes[16];
  // c_str() would end at an embedded NUL, and inet_pton would then judge only the part before it.
  if (address.find('\0') != std::string::npos) return {};
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) return hexWords(bytes, 4);
  if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) return hexWords(bytes, 16);
  return {};
}

std::set<int> udpPeerPorts(std::string_view text, const std::set<std::string>& addresses) {
  std::set<int> ports;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view rest = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    auto slot = proc_net::nextField(rest);
    unsigned slotNumber = 0;
    if (slot.size() < 2 || slot.back() != ':' ||
        !proc_net::parseNumber(slot.substr(0, slot.size() - 1), 10, slotNumber))
      continue;
    std::string address;
    int port = 0;
    if (!udpTableEndpoint(proc_net::nextField(rest), address, port)) continue;
    // The second call overwrites the local address and port with the remote ones; the local
    // endpoint is parsed only to check the line's shape.
    if (!udpTableEndpoint(proc_net::nextField(rest), address, port)) continue;
    proc_net::nextField(rest);  // st
    proc_net::nextField(rest);  // tx_queue:rx_queue
    proc_net::nextField(rest);  // tr:tm->when
    proc_net::nextField(rest);  // retrnsmt
    std::uint32_t uid = 1;
    if (!proc_net::parseNumber(proc_net::nextField(rest), 10, uid) || uid != 0) continue;
    // An unconnected socket has remote port 0 and is dropped here.
    if (port >= 1 && port <= 65535 && addresses.contains(address)) ports.insert(port);
  }
  return ports;
}

std::set<int> readUdpPeerPorts(const std::string& procNet, const std::set<std::string>& addresses) {
  std::set<std::string> v4;
  std::set<std::string> v6;
  for (const auto& address : addresses) {
    auto kernel = procNetAddress(address);
    if (kernel.size() == 8) {
      v4.insert(kernel);
      // A dual-stack socket writes an IPv4 peer into the IPv6 table.
      v6.insert(procNetAddress("::ffff:" + address));
    }
    if (kernel.size() == 32) v6.insert(kernel);
  }
  std::set<int> ports;
  auto readTable = [&](const char* name, const std::set<std::string>& wanted) {
    if (wanted.empty()) return;
    std::ifstream in(procNet + "/" + name);
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    ports.merge(udpPeerPorts(text.str(), wanted));
  };
  readTable("udp", v4);
  readTable("udp6", v6);
  return ports;
}

}  // namespace qb::helper

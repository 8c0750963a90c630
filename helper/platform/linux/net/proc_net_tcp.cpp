#include "helper/platform/linux/net/proc_net_tcp.hpp"

#include <charconv>
#include <limits>

namespace qb::helper {

namespace {

// The next blank-separated field of `rest`, which moves past it.
std::string_view nextField(std::string_view& rest) {
  std::size_t start = 0;
  while (start < rest.size() && (rest[start] == ' ' || rest[start] == '\t')) ++start;
  std::size_t end = start;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
  auto field = rest.substr(start, end - start);
  rest.remove_prefix(end);
  return field;
}

template <typename T>
bool parseNumber(std::string_view text, int base, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

bool isHex(std::string_view text) {
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// "0100007F:26CA" (or 32 hex digits before the colon for IPv6).
bool parseEndpoint(std::string_view text, std::string& address, int& port) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  auto addressText = text.substr(0, colon);
  if ((addressText.size() != 8 && addressText.size() != 32) || !isHex(addressText)) return false;
  auto portText = text.substr(colon + 1);
  unsigned value = 0;
  if (portText.size() != 4 || !parseNumber(portText, 16, value)) return false;
  address.assign(addressText);
  port = static_cast<int>(value);
  return true;
}

}  // namespace

std::vector<TcpSocketEntry> parseProcNetTcp(std::string_view text) {
  std::vector<TcpSocketEntry> entries;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::string_view rest = line;
    auto slot = nextField(rest);
    if (slot.size() < 2 || slot.back() != ':') continue;  // the heading or no entry
    unsigned slotNumber = 0;
    if (!parseNumber(slot.substr(0, slot.size() - 1), 10, slotNumber)) continue;

    TcpSocketEntry entry;
    if (!parseEndpoint(nextField(rest), entry.localAddress, entry.localPort)) continue;
    std::string remoteAddress;
    int remotePort = 0;
    if (!parseEndpoint(nextField(rest), remoteAddress, remotePort)) continue;
    auto stateText = nextField(rest);
    unsigned state = 0;
    if (stateText.size() != 2 || !parseNumber(stateText, 16, state)) continue;
    entry.state = static_cast<int>(state);
    nextField(rest);  // tx_queue:rx_queue
    nextField(rest);  // tr:tm->when
    nextField(rest);  // retrnsmt
    if (!parseNumber(nextField(rest), 10, entry.uid)) continue;
    nextField(rest);  // timeout
    if (!parseNumber(nextField(rest), 10, entry.inode)) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::uint64_t socketInodeOfLink(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!target.starts_with(kPrefix) || !target.ends_with("]")) return 0;
  std::uint64_t inode = 0;
  if (!parseNumber(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1), 10, inode)) return 0;
  return inode;
}

}  // namespace qb::helper

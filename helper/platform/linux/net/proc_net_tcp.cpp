/*
 * Turns the text of a kernel TCP table into entries and reads the socket inode out of a descriptor
 * link's target, so the two can be matched by inode. The table parser cuts off one line per round
 * and takes its fields strictly from left to right; a line becomes an entry only after its checks
 * have passed.
 */
#include "helper/platform/linux/net/proc_net_tcp.hpp"

#include <charconv>
#include <limits>

#include "helper/platform/linux/net/proc_net_fields.hpp"

namespace qb::helper {

std::vector<TcpSocketEntry> parseProcNetTcp(std::string_view text) {
  std::vector<TcpSocketEntry> entries;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // Without a final line feed the text is emptied here: npos + 1 wraps to 0, so substr would
    // return the same line forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::string_view rest = line;
    auto slot = proc_net::nextField(rest);
    if (slot.size() < 2 || slot.back() != ':') continue;  // the heading or no entry
    unsigned slotNumber = 0;
    if (!proc_net::parseNumber(slot.substr(0, slot.size() - 1), 10, slotNumber)) continue;

    TcpSocketEntry entry;
    if (!proc_net::parseEndpoint(proc_net::nextField(rest), entry.localAddress, entry.localPort)) continue;
    std::string remoteAddress;
    int remotePort = 0;
    if (!proc_net::parseEndpoint(proc_net::nextField(rest), remoteAddress, remotePort)) continue;
    auto stateText = proc_net::nextField(rest);
    unsigned state = 0;
    if (stateText.size() != 2 || !proc_net::parseNumber(stateText, 16, state)) continue;
    entry.state = static_cast<int>(state);
    proc_net::nextField(rest);  // tx_queue:rx_queue
    proc_net::nextField(rest);  // tr:tm->when
    proc_net::nextField(rest);  // retrnsmt
    if (!proc_net::parseNumber(proc_net::nextField(rest), 10, entry.uid)) continue;
    proc_net::nextField(rest);  // timeout
    if (!proc_net::parseNumber(proc_net::nextField(rest), 10, entry.inode)) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::uint64_t socketInodeOfLink(std::string_view target) {
  constexpr std::string_view kPrefix = "socket:[";
  // The prefix does not end in "]", so a match has at least 9 characters and the length below
  // cannot wrap: "socket:[123]" gives 12 - 8 - 1 = 3 digits.
  if (!target.starts_with(kPrefix) || !target.ends_with("]")) return 0;
  std::uint64_t inode = 0;
  if (!proc_net::parseNumber(target.substr(kPrefix.size(), target.size() - kPrefix.size() - 1), 10, inode))
    return 0;
  return inode;
}

}  // namespace qb::helper

/*
 * Reads port lists leniently from JSON and writes them back as arrays.
 */
#include "qb_core/servers/port_list.hpp"

#include <algorithm>

#include "qb_core/util/json_read.hpp"

namespace qb {

std::vector<int> readLenientPorts(const boost::json::value* v, std::size_t max) {
  std::vector<int> ports;
  const boost::json::array* list = json::readArray(v);
  if (!list) return ports;
  for (const boost::json::value& item : *list) {
    // The cap counts kept ports, not elements: with max 2, [0, 443, 443, 80] gives 443 and 80.
    if (ports.size() == max) break;
    auto port = json::readInt(&item, 1, 65535);
    if (!port) continue;
    int p = static_cast<int>(*port);
    if (std::find(ports.begin(), ports.end(), p) != ports.end()) continue;
    ports.push_back(p);
  }
  return ports;
}

boost::json::array portArray(const std::vector<int>& ports) {
  boost::json::array a;
  for (int n : ports) a.emplace_back(n);
  return a;
}

}  // namespace qb

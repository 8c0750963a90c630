/*
 * Compares two default routes and puts one route, or the change between two, into words; addresses
 * appear in toString() but stay out of logChange().
 */
#include "helper/platform/physical_route.hpp"

#include <vector>

namespace qb::helper {

bool PhysicalRoute::operator==(const PhysicalRoute& other) const {
  if (gateway != other.gateway || device != other.device) return false;
  // Not transitive: a route without a source equals both one with source A and one with source B,
  // though those two differ from each other.
  if (source && other.source) return *source == *other.source;
  return true;
}

std::string PhysicalRoute::toString() const {
  std::string s = "PhysicalRoute(" + gateway.value_or("on-link") + " dev " + device;
  if (source) s += " src " + *source;
  return s + ")";
}

std::string PhysicalRoute::logChange(const PhysicalRoute& previous) const {
  std::vector<std::string> phrases;
  if (previous.device != device) phrases.push_back("device " + previous.device + " -> " + device);
  if (previous.gateway != gateway) {
    if (!previous.gateway || !gateway) {
      auto kind = [](const std::optional<std::string>& g) { return g ? "a gateway" : "on-link"; };
      phrases.push_back(std::string("gateway ") + kind(previous.gateway) + " -> " + kind(gateway));
    } else {
      phrases.push_back("another gateway");
    }
  }
  if (previous.source && source && *previous.source != *source) phrases.push_back("another source address");
  // Also the answer when only one side knows its source, in step with operator==.
  if (phrases.empty()) return "the same route";
  std::string out;
  for (const auto& p : phrases) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

}  // namespace qb::helper

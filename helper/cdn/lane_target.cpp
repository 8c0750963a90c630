/*
 * Renders a lane's dial target as one line of text.
 */
#include "helper/cdn/lane_target.hpp"

namespace qb::helper {

std::string LaneTarget::toString() const {
  return "WSS CDN " + host + " via " + edge + ":" + std::to_string(port) + " (" + stage + ")";
}

}  // namespace qb::helper

#pragma once

// One ranked endpoint to dial: an endpoint with the port to dial it on and
// the ranker's score.

#include <boost/json/object.hpp>
#include <cstddef>
#include <string>

#include "qb_core/servers/server_endpoint.hpp"

namespace qb {

struct Candidate {
  ServerEndpoint endpoint;
  int port = 443;
  double score = 0;  // 0 when built without ranking

  // The endpoint's request map with this port.
  boost::json::object toMap() const { return endpoint.toMap(port); }
  // "Candidate(buc-1 directIp:443)"
  std::string toString() const;

  // The same endpoint on the same port; the score takes no part.
  bool operator==(const Candidate& other) const noexcept {
    return endpoint == other.endpoint && port == other.port;
  }
  std::size_t hash() const noexcept;
};

}  // namespace qb

template <>
struct std::hash<qb::Candidate> {
  std::size_t operator()(const qb::Candidate& c) const noexcept { return c.hash(); }
};

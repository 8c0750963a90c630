#pragma once

// The route that worked on a network when ordinary connects did not.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>

#include "qb_core/ranking/memory_time.hpp"
#include "qb_core/servers/connect_mode.hpp"

namespace qb {

struct RestrictedRoute {
  ConnectMode mode = ConnectMode::restricted;  // never normal
  std::string serverId;                        // not empty
  std::string dial;                            // may be empty
  int port = 443;                              // 1..65535
  std::string transport = "tcp";               // "cdnws" for the CDN
  std::optional<std::string> cdnHost;
  std::optional<std::string> cdnEdge;
  std::optional<std::string> proxy;
  MemoryTime at{};

  bool isCdn() const noexcept { return transport == "cdnws"; }
  // Learnt not after now and at most 30 days before it.
  bool fresh(MemoryTime now) const noexcept;

  boost::json::object toJson() const;
  static std::optional<RestrictedRoute> fromJson(const boost::json::value& v);

  bool operator==(const RestrictedRoute&) const = default;
};

}  // namespace qb

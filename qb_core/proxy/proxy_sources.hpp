#pragma once

// The desktop's proxy sources as discovery asks them, in two stages.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qb_core/proxy/proxy_candidate.hpp"

namespace qb {

// One source: yields its candidates in its order of preference.
using ProxySource = std::function<boost::asio::awaitable<std::vector<ProxyCandidate>>()>;

class ProxySources {
 public:
  virtual ~ProxySources() = default;
  // `target` is the URL the proxy should reach; a platform may ignore it.
  virtual std::vector<ProxySource> stage1(const std::string& target) const = 0;
  virtual std::vector<ProxySource> stage2() const = 0;
  // The running platform's sources (the Linux desktop's).
  static std::shared_ptr<const ProxySources> forPlatform();
};

}  // namespace qb

#pragma once

// Asking the desktop's proxy sources in two stages until one candidate
// validates: sources of a stage run together, their lists are walked in the
// sources' order, and at most three http candidates are validated in all.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "qb_core/proxy/proxy_sources.hpp"

namespace qb {

inline constexpr std::chrono::seconds kDiscoveryStageLimit{8};
inline constexpr std::size_t kDiscoveryMaxValidated = 3;

using ProxyValidator = std::function<boost::asio::awaitable<ProxyValidation>(ProxyCandidate)>;

// Never throws: a failing source counts as an empty list, and a source that
// has not finished when its stage's gathering ends contributes nothing.
boost::asio::awaitable<DiscoveryOutcome> discoverProxy(std::vector<ProxySource> stage1,
                                                       std::vector<ProxySource> stage2,
                                                       ProxyValidator validate);

}  // namespace qb

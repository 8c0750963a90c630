#pragma once

// Fingerprint providers that ask nothing outside the test: no interfaces and
// no public address, so every network is of no known kind.

#include "app/connection/fingerprint_providers.hpp"

namespace qb::app::testing {

inline FingerprintProviders offlineFingerprints() {
  return fingerprintProvidersOver(
      []() -> boost::asio::awaitable<std::vector<std::string>> { co_return std::vector<std::string>{}; },
      [](std::optional<ProxyConfig>) -> boost::asio::awaitable<std::optional<std::string>> {
        co_return std::nullopt;
      });
}

}  // namespace qb::app::testing

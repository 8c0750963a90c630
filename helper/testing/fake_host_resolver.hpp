#pragma once

// A name resolver for engine tests: answers from a table (a name not in it
// has no addresses), fails for the names told to, and records every name
// asked.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/engine/ports/host_resolver.hpp"

namespace qb::helper::testing {

class FakeHostResolver : public HostResolver {
 public:
  boost::asio::awaitable<std::vector<std::string>> resolve(std::string host) override {
    asked.push_back(host);
    if (onResolve) onResolve(host);
    if (failing.count(host)) throw std::runtime_error("lookup of " + host + " failed");
    auto it = answers.find(host);
    co_return it == answers.end() ? std::vector<std::string>{} : it->second;
  }

  std::map<std::string, std::vector<std::string>> answers;
  std::set<std::string> failing;
  std::vector<std::string> asked;
  // Called as each look-up begins.
  std::function<void(const std::string&)> onResolve;
};

}  // namespace qb::helper::testing

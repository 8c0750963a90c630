#pragma once

// Where this process finds the account service. The build's origin, unless
// QB_ACCOUNT_ORIGIN names another that the build's origin rules accept (https
// with a host; plain http only on the loopback host): a test installation
// such as the lab's. QB_ACCOUNT_CA then names a PEM file of roots trusted
// for that other origin only; calls to the build's own origin verify against
// the system's roots alone. The password then goes to that origin: the first
// call there says so ("using the account service at ORIGIN from
// QB_ACCOUNT_ORIGIN": the command-line client on standard error, the desktop
// app in its log).

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qb_core/net/proxied_http.hpp"

namespace qb {

struct AccountService {
  // A CA file larger than this is not read.
  static constexpr std::size_t kMaxCaBytes = 1 << 20;

  std::string origin;
  std::vector<std::string> extraRootsPem;
  // The origin is the one QB_ACCOUNT_ORIGIN named, not the build's.
  bool fromEnvironment = false;

  // The plain HTTP client of every account call, trusting the extra roots.
  // An origin from the environment is told to `announce` (one line, without
  // its end) as the first client is made; later clients say nothing.
  HttpClientFactory clientFactory(std::function<void(const std::string&)> announce = {}) const;

  // The two variables' values by name; a missing name counts as unset.
  using Env = std::map<std::string, std::string>;
  static AccountService fromEnv(const Env& env);
  // The same from the process's environment.
  static AccountService fromProcessEnv();
};

}  // namespace qb

/*
 * Turns the process's environment block into a map and cuts an origin down to its host.
 */
#include "cli/shell/deps.hpp"

#include <cstring>

namespace qb::cli {

CliEnv envFromProcess(char** environ) {
  CliEnv env;
  for (char** e = environ; e && *e; ++e) {
    // Only the first "=" splits: "A=b=c" gives the name "A" and the value "b=c".
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    env.emplace(std::string(*e, static_cast<std::size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

std::string hostOfOrigin(const std::string& origin) {
  std::string host = origin;
  if (auto p = host.find("://"); p != std::string::npos) host.erase(0, p + 3);
  if (auto p = host.find_first_of(":/"); p != std::string::npos) host.resize(p);
  return host;
}

}  // namespace qb::cli

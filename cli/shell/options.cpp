/*
 * Builds two groups of option descriptions, one for the proxy and one for the account login, each
 * returned as a new list.
 */
#include "cli/shell/cli_failure.hpp"
#include "cli/shell/command.hpp"
#include "cli/shell/exit_codes.hpp"

namespace qb::cli {

// Only the user name is an option, because a password given as an argument would show in the
// process list.
std::vector<OptionSpec> proxyOptions() {
  return {
      {"proxy", 0, OptionSpec::Kind::value, "HTTP proxy for the account API and the VPN connection.",
       "host:port", false, false},
      {"proxy-user", 0, OptionSpec::Kind::value,
       "Proxy username; the password comes from QB_PROXY_PASSWORD or a prompt.", "", false, false},
      {"proxy-fallback", 0, OptionSpec::Kind::negatable,
       "Go direct when the proxy fails (as the app setting).", "", true, false},
  };
}

// "password-stdin" is a flag without a value: it selects where the password is read from and never
// carries it.
std::vector<OptionSpec> credentialOptions() {
  return {
      {"user", 0, OptionSpec::Kind::value,
       "Account username (default: the stored one, or QB_USER); the password then comes from a prompt, "
       "--password-stdin or QB_PASSWORD.",
       "", false, false},
      {"password-stdin", 0, OptionSpec::Kind::flag,
       "Read the password from the first line of standard input.", "", false, false},
  };
}

}  // namespace qb::cli

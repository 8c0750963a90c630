#pragma once

// Where a command finds the account's user name and password and the
// proxy's password: options, environment, keyring and, last, a prompt on the
// terminal without echo. Never from an argument.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "cli/shell/command.hpp"
#include "qb_core/net/proxy_config.hpp"

namespace qb::cli {

struct Credentials {
  std::string user;
  std::string password;
};

// The non-empty value of an environment variable.
std::optional<std::string> envValue(const CliDeps& deps, const std::string& name);

// `env`'s value, else a prompt without echo, else the "no_terminal" failure.
std::string secretFor(CommandContext& ctx, const std::string& label, const std::optional<std::string>& env);
Credentials credentialsFor(CommandContext& ctx);
// The --proxy setting with its user and password; none without one.
std::optional<ProxyConfig> proxyFor(CommandContext& ctx);

}  // namespace qb::cli

#pragma once

// An HTTP proxy that speaks CONNECT: the one proxy value the whole client
// shares (manual setting, discovery, command-line options, connect requests).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb {

// A proxy setting that is not "host:port"; carries the offending text.
class ProxyConfigFormatException : public std::runtime_error {
 public:
  ProxyConfigFormatException(const std::string& message, std::string source)
      : std::runtime_error(message), _source(std::move(source)) {}
  const std::string& source() const noexcept { return _source; }

 private:
  std::string _source;
};

// Immutable. No value equality on purpose: compare "host:port" texts.
class ProxyConfig {
 public:
  // An empty user name or password is held as none.
  ProxyConfig(std::string host, int port, std::optional<std::string> username = std::nullopt,
              std::optional<std::string> password = std::nullopt);

  // The setting "host:port", blanks around it allowed. None for an empty
  // setting; throws ProxyConfigFormatException "Expected host:port" or
  // "Invalid port". The host is everything before the last ":", as written.
  static std::optional<ProxyConfig> parse(std::string_view text,
                                          std::optional<std::string> username = std::nullopt,
                                          std::optional<std::string> password = std::nullopt);

  const std::string& host() const noexcept { return _host; }
  int port() const noexcept { return _port; }
  const std::optional<std::string>& username() const noexcept { return _username; }
  const std::optional<std::string>& password() const noexcept { return _password; }
  // A user name is set (a password alone does not count).
  bool hasCredentials() const noexcept { return _username.has_value(); }

  // "ProxyConfig(host:3128, credentials: <set>)": never the user name or the
  // password.
  std::string toString() const;

 private:
  std::string _host;
  int _port;
  std::optional<std::string> _username;
  std::optional<std::string> _password;
};

}  // namespace qb

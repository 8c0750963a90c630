#pragma once

// A dialable VPN server, as connect requests carry it, the built-in servers
// that ship with the client, and the user's server choice.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

struct ServerEndpoint;

struct VpnServer {
  std::string id;
  std::string host;  // host name or address to dial
  int port = 443;
  std::string label;                   // display name; no part of equality
  std::optional<std::string> tlsName;  // certificate name when host is not it

  // Same id and label; dial, TLS name and port from the endpoint and port.
  VpnServer withEndpoint(const ServerEndpoint& endpoint, int port) const;
  VpnServer withPort(int port) const;

  // "VpnServer(buc-1, host:443)"
  std::string toString() const;

  bool operator==(const VpnServer& other) const noexcept {
    return id == other.id && host == other.host && port == other.port && tlsName == other.tlsName;
  }
  std::size_t hash() const noexcept;
};

// "buc-1" then "buc-2", from the build settings: the fallback server table.
std::vector<VpnServer> builtinServers();
// The built-in server with that id, if any.
std::optional<VpnServer> builtinServer(std::string_view id);

enum class ServerChoice { automatic, buc1, buc2 };
inline constexpr std::string_view kServerChoiceNames[] = {"automatic", "buc1", "buc2"};

std::string_view name(ServerChoice choice) noexcept;
// "ServerChoice.buc1"
std::string toString(ServerChoice choice);
std::optional<ServerChoice> parseServerChoice(std::string_view name) noexcept;
// The built-in server a choice selects; none for automatic.
std::optional<VpnServer> builtinServerOf(ServerChoice choice);

}  // namespace qb

template <>
struct std::hash<qb::VpnServer> {
  std::size_t operator()(const qb::VpnServer& s) const noexcept { return s.hash(); }
};

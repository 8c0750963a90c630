/*
 * Supplies the fallback server table from the build settings and turns an id or a user's choice
 * into one of its entries. A choice maps to a fixed id, and the id is searched in a table built
 * afresh for each lookup, so callers get their own copies. The derived values also leave the
 * server they start from unchanged.
 */
#include "qb_core/servers/vpn_server.hpp"

#include <functional>
#include <iterator>

#include "qb_core/config/build_settings.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/util/hash.hpp"

namespace qb {

VpnServer VpnServer::withEndpoint(const ServerEndpoint& endpoint, int newPort) const {
  return VpnServer{id, endpoint.dial, newPort, label, endpoint.tlsName};
}

VpnServer VpnServer::withPort(int newPort) const {
  VpnServer copy = *this;
  copy.port = newPort;
  return copy;
}

std::string VpnServer::toString() const {
  return "VpnServer(" + id + ", " + host + ":" + std::to_string(port) + ")";
}

std::size_t VpnServer::hash() const noexcept {
  // The label is left out because equality ignores it: two servers that differ only in label are
  // equal and must hash alike. An absent TLS name mixes in 0.
  std::hash<std::string> h;
  std::size_t seed = h(id);
  seed = hashMix(seed, h(host));
  seed = hashMix(seed, std::hash<int>()(port));
  seed = hashMix(seed, tlsName ? h(*tlsName) : 0);
  return seed;
}

std::vector<VpnServer> builtinServers() {
  const BuildSettings& s = buildSettings();
  return {
      VpnServer{"buc-1", s.server1Host, 443, "Romania 1", std::nullopt},
      VpnServer{"buc-2", s.server2Host, 443, "Romania 2", std::nullopt},
  };
}

std::optional<VpnServer> builtinServer(std::string_view id) {
  for (auto& s : builtinServers())
    if (s.id == id) return s;
  return std::nullopt;
}

std::string_view name(ServerChoice choice) noexcept {
  // The enum value is the index, so kServerChoiceNames must keep the order of the enumerators;
  // parseServerChoice relies on the same match in reverse.
  return kServerChoiceNames[static_cast<std::size_t>(choice)];
}

std::string toString(ServerChoice choice) { return "ServerChoice." + std::string(name(choice)); }

std::optional<ServerChoice> parseServerChoice(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kServerChoiceNames); ++i)
    if (kServerChoiceNames[i] == text) return static_cast<ServerChoice>(i);
  return std::nullopt;
}

std::optional<VpnServer> builtinServerOf(ServerChoice choice) {
  switch (choice) {
    case ServerChoice::buc1:
      return builtinServer("buc-1");
    case ServerChoice::buc2:
      return builtinServer("buc-2");
    case ServerChoice::automatic:
      break;
  }
  return std::nullopt;
}

}  // namespace qb

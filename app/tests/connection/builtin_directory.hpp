#pragma once

// The built-in servers as directory entries, for tests that need a
// directory the controller did not fetch.

#include <vector>

#include "qb_core/servers/server_directory.hpp"
#include "qb_core/servers/server_endpoint.hpp"
#include "qb_core/servers/vpn_server.hpp"

namespace qb::app {

// One built-in server with its label, TLS name and endpoints on `ports`,
// and one CDN endpoint ("/lane" on 443) when `cdn` is set.
inline DirectoryServer builtinDirectoryServer(const char* id, std::vector<int> ports, bool cdn) {
  const VpnServer builtin = *builtinServer(id);
  DirectoryServer s;
  s.id = id;
  s.label = builtin.label;
  s.tlsName = builtin.tlsName.value_or(builtin.host);
  s.ports = std::move(ports);
  for (const auto& e : builtinEndpoints())
    if (e.serverId == id) s.endpoints.push_back(e);
  if (cdn) s.cdnEndpoints.push_back(CdnEndpoint{id, s.tlsName, {s.tlsName}, {443}, "/lane", {}});
  return s;
}

}  // namespace qb::app

#pragma once

// What the installed VPN client build can do, as the driver tells the
// engine: most facts are read once at start; the server-name check is
// repeated until it passes, the cloud-services check asked afresh each time,
// and size negotiation turns off for good once the client refuses it.

#include <functional>

#include "helper/util/log.hpp"

namespace qb::helper {

struct ClientBuildFacts {
  bool transportSelect = false;
  bool sniName = false;
  bool sniFallback = false;
  // First values: size negotiation may turn off later, the server name may turn on.
  bool sizeNegotiation = false;
  bool serverName = false;
  // Repeats the server-name detection while it has not passed.
  std::function<bool()> recheckServerName;
  // Whether the client is built without the SoftEther cloud services, asked afresh at every read.
  std::function<bool()> noSoftEtherCloud;
  // The management-port guard is installed (needed when the client takes no
  // management password).
  bool guardRequired = true;
};

class ClientBuild {
 public:
  // `rpcPassword`: the client takes a management password.
  ClientBuild(ClientBuildFacts facts, bool rpcPassword, Log log)
      : _facts(std::move(facts)),
        _rpcPassword(rpcPassword),
        _sizeNegOk(_facts.sizeNegotiation),
        _log(std::move(log)) {}

  // Re-runs the build's server-name check until it passes once.
  bool supportsServerName();
  // Logs a line whenever the answer changes.
  bool supportsNoSoftEtherCloud();
  bool managementPortProtected() const noexcept { return _rpcPassword || _facts.guardRequired; }
  bool transportSelect() const noexcept { return _facts.transportSelect; }
  bool sniName() const noexcept { return _facts.sniName; }
  bool sniFallback() const noexcept { return _facts.sniFallback; }
  // The build's size negotiation until the client refuses the size command.
  bool sizeNegotiation() const noexcept { return _sizeNegOk; }
  void refuseSizeNegotiation() noexcept { _sizeNegOk = false; }

 private:
  ClientBuildFacts _facts;
  bool _rpcPassword;
  bool _sizeNegOk;
  Log _log;
  bool _serverNameOk = false;
  bool _noCloudLast = false;
};

}  // namespace qb::helper

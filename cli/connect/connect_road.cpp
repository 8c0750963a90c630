/*
 * Joins the core road to this client: hands it the client's effects and turns its refusals into
 * failures with an exit code.
 */
#include "cli/connect/connect_run.hpp"
#include "cli/shell/exit_codes.hpp"

namespace qb::cli {

ConnectRoadDeps roadDeps(const CliDeps& deps) {
  return ConnectRoadDeps{deps.accountApi, deps.checkProxy, deps.connectTcp, deps.now};
}

CliFailure failureOf(const ConnectRefusal& refusal) {
  // Also the answer for a kind the switch does not name.
  int code = kExitNoServer;
  switch (refusal.kind()) {
    case ConnectRefusalKind::proxyFailed:
      code = kExitProxyFailed;
      break;
    case ConnectRefusalKind::invalidCredentials:
      code = kExitNotLoggedIn;
      break;
    case ConnectRefusalKind::noServer:
      code = kExitNoServer;
      break;
  }
  return CliFailure(code, refusal.message(), refusal.reason());
}

}  // namespace qb::cli

/*
 * Wires the driver's parts together: one vpncmd queue shared by the account, adapter and readiness
 * parts, with a gate that checks who holds the management port. The constructor only connects the
 * parts and runs no command.
 */
#include "helper/softether/softether_backend.hpp"

namespace qb::helper {

namespace {

std::shared_ptr<ClientLogTail> clientLogOf(std::shared_ptr<ClientLogTail> given,
                                           const std::string& softetherDir) {
  // The default log reader is made only when none was given.
  return given ? std::move(given) : std::make_shared<ClientLogTail>(softetherDir + "/client_log");
}

// Refuses a vpncmd run unless the client the driver started holds its
// management port.
VpncmdQueue::PortGate portGate(ClientReadiness::CheckManagementPort check,
                               std::shared_ptr<ClientService> clientService) {
  return [check = ClientReadiness::portCheckOrRefusal(std::move(check)), clientService]() {
    // The pid is read on each call, so after a client restart the gate checks the new process. -1
    // tells the check that there is no known client process.
    const int pid = clientService ? clientService->pid().value_or(-1) : -1;
    return ClientReadiness::portRefusal(check(pid));
  };
}

}  // namespace

// Members are built in the order the header declares them, and later ones keep references to
// earlier ones. `clientService` and `checkManagementPort` are copied here because the body still
// needs them.
SoftEtherBackend::SoftEtherBackend(boost::asio::any_io_executor executor, std::string softetherDir,
                                   std::shared_ptr<CommandRunner> runner,
                                   std::shared_ptr<ClientRpcAuth> rpcAuth, SoftEtherDeps deps)
    : _health(deps.clientService, deps.log),
      _queue(std::move(executor), softetherDir, std::move(runner), rpcAuth, _health),
      _files(std::move(deps.secretFiles), _queue),
      _build(std::move(deps.build), rpcAuth != nullptr, deps.log),
      _accounts(_queue, _health, _build, _files, clientLogOf(std::move(deps.clientLog), softetherDir),
                deps.log),
      _adapter(_queue, _health, _accounts, _files, std::move(deps.setTunnelMac), std::move(deps.listCaFiles),
               deps.log),
      _readiness(_queue, _health, _accounts, _adapter, _files, deps.clientService, std::move(rpcAuth),
                 ClientReadiness::HostOps{std::move(deps.tunnelInterfaceExists),
                                          std::move(deps.ensureRpcGuard), deps.checkManagementPort},
                 deps.log) {
  _queue.setPortGate(portGate(std::move(deps.checkManagementPort), std::move(deps.clientService)));
}

}  // namespace qb::helper

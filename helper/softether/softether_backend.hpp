#pragma once

// The helper's one driver of the SoftEther VPN client: the tunnel engine's
// TunnelBackend over the driver's parts. Every `vpncmd` run goes through one
// queue (VpncmdQueue), whose finished runs keep the client's health
// (ClientHealth); the connection setting is AccountOps', the adapter and CAs
// AdapterAndCas', the client's start and stop ClientReadiness', the build's
// facts ClientBuild's.

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helper/softether/account_ops.hpp"
#include "helper/softether/adapter_and_cas.hpp"
#include "helper/softether/client_build.hpp"
#include "helper/softether/client_health.hpp"
#include "helper/softether/client_log_tail.hpp"
#include "helper/softether/client_readiness.hpp"
#include "helper/softether/client_rpc_auth.hpp"
#include "helper/softether/client_service.hpp"
#include "helper/softether/command_files.hpp"
#include "helper/softether/secret_files.hpp"
#include "helper/softether/tunnel_backend.hpp"
#include "helper/softether/vpncmd_queue.hpp"
#include "helper/util/log.hpp"
#include "process/command_runner.hpp"

namespace qb::helper {

// What the driver uses besides the runner: the client process, its private
// files, the log, the operations on the host network and the build's facts.
// Every member may stay empty where nothing reaches it.
struct SoftEtherDeps {
  std::shared_ptr<ClientService> clientService;
  std::shared_ptr<SecretFiles> secretFiles;
  Log log;
  // Whether "vpn_vpn" exists; sets the MAC of the Linux end; puts the
  // management-port guard in place.
  ClientReadiness::TunnelInterfaceExists tunnelInterfaceExists;
  AdapterAndCas::SetTunnelMac setTunnelMac;
  ClientReadiness::EnsureRpcGuard ensureRpcGuard;
  // Who listens on the client's management port; every vpncmd run and every
  // client start is refused unless it is the client the driver started.
  // Missing: everything is refused.
  ClientReadiness::CheckManagementPort checkManagementPort;
  // Reads the client's own log; made from the VPN client directory + "/client_log" when empty.
  std::shared_ptr<ClientLogTail> clientLog;
  // Lists the trusted CA files; empty: the files of the client's "ca" folder.
  AdapterAndCas::ListCaFiles listCaFiles;
  ClientBuildFacts build;
};

class SoftEtherBackend : public TunnelBackend {
 public:
  // `rpcAuth` is none when the client build cannot take a management password.
  SoftEtherBackend(boost::asio::any_io_executor executor, std::string softetherDir,
                   std::shared_ptr<CommandRunner> runner, std::shared_ptr<ClientRpcAuth> rpcAuth,
                   SoftEtherDeps deps);
  SoftEtherBackend(const SoftEtherBackend&) = delete;
  SoftEtherBackend& operator=(const SoftEtherBackend&) = delete;

  boost::asio::awaitable<void> prepare() override { return _readiness.prepare(); }
  boost::asio::awaitable<void> connectAccount(
      AccountSpec account, std::optional<std::chrono::nanoseconds> window = std::nullopt) override {
    return _accounts.connectAccount(std::move(account), window);
  }
  boost::asio::awaitable<TunnelStatus> poll() override { return _accounts.poll(); }
  boost::asio::awaitable<std::optional<SessionInfo>> sessionInfo() override {
    return _accounts.sessionInfo();
  }
  boost::asio::awaitable<void> disconnectAccount(
      std::optional<std::chrono::nanoseconds> timeout = std::nullopt, bool background = false) override {
    return _accounts.disconnectAccount(timeout, background);
  }
  boost::asio::awaitable<AdapterMacResult> ensureAdapterMac(
      Mac mac, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) override {
    return _adapter.ensureAdapterMac(mac, timeout);
  }
  boost::asio::awaitable<int> qbSizeProbe() override { return _accounts.qbSizeProbe(); }
  void interrupt() override { _queue.interrupt(); }
  boost::asio::awaitable<void> endLeftoverSession() override { return _readiness.endLeftoverSession(); }
  boost::asio::awaitable<void> shutdown() override { return _readiness.shutdown(); }

  bool supportsServerName() override { return _build.supportsServerName(); }
  bool supportsNoSoftEtherCloud() override { return _build.supportsNoSoftEtherCloud(); }
  bool managementPortProtected() const override { return _build.managementPortProtected(); }
  bool transportSelect() const override { return _build.transportSelect(); }
  bool sniName() const override { return _build.sniName(); }
  bool sniFallback() const override { return _build.sniFallback(); }
  bool sizeNegotiation() const override { return _build.sizeNegotiation(); }
  bool clientLost() const override { return _health.needsRestart(); }

  const std::string& softetherDir() const noexcept { return _queue.softetherDir(); }
  // For the session-end log: the hint of the last offline answer.
  const std::optional<TunnelEndHint>& lastEndHint() const noexcept { return _accounts.lastEndHint(); }
  const std::optional<std::string>& lastServer() const noexcept { return _accounts.lastServer(); }
  bool sizeAsked() const noexcept { return _accounts.sizeAsked(); }

 private:
  ClientHealth _health;
  VpncmdQueue _queue;
  CommandFiles _files;
  ClientBuild _build;
  AccountOps _accounts;
  AdapterAndCas _adapter;
  ClientReadiness _readiness;
};

}  // namespace qb::helper

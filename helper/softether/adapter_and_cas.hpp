#pragma once

// The VPN client's virtual adapter "VPN" and the certificate authorities it
// trusts: the adapter's MAC (set on both ends of the tunnel interface, one
// change at a time) and the trusted CAs (exactly the shipped files).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/platform/virtual_mac.hpp"
#include "helper/softether/account_ops.hpp"
#include "helper/softether/adapter_mac_result.hpp"
#include "helper/softether/client_health.hpp"
#include "helper/softether/command_files.hpp"
#include "helper/softether/vpncmd_queue.hpp"
#include "helper/util/log.hpp"
#include "qb_core/runtime/completer.hpp"
#include "qb_core/runtime/life_token.hpp"

namespace qb::helper {

class AdapterAndCas {
 public:
  // Sets the MAC of the Linux end of the tunnel interface.
  using SetTunnelMac = std::function<boost::asio::awaitable<void>(Mac)>;
  // Lists the trusted CA files ("ca/<name>.pem") of a VPN client directory.
  using ListCaFiles = std::function<std::vector<std::string>(const std::string& softetherDir)>;

  // Empty `listCaFiles`: the files of the client directory's "ca" folder.
  AdapterAndCas(VpncmdQueue& queue, ClientHealth& health, AccountOps& accounts, CommandFiles& files,
                SetTunnelMac setTunnelMac, ListCaFiles listCaFiles, Log log);
  AdapterAndCas(const AdapterAndCas&) = delete;
  AdapterAndCas& operator=(const AdapterAndCas&) = delete;

  // Makes the adapter "VPN" carry `mac`, within `timeout` (at most 15 s).
  boost::asio::awaitable<AdapterMacResult> ensureAdapterMac(
      Mac mac, std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // The MAC the client's adapter list showed (twelve lower-case hex digits),
  // none when it is not known.
  void noteAdapterMac(std::optional<std::string> hex) { _adapterMac = std::move(hex); }
  const std::optional<std::string>& adapterMac() const noexcept { return _adapterMac; }

  // Makes the client trust exactly the shipped CA files. `checkGeneration`
  // throws "interrupted" when the generation changed.
  boost::asio::awaitable<void> syncTrustedCas(std::function<void()> checkGeneration);
  // The "ca/<name>.pem" files of a client directory's "ca" folder, sorted.
  static std::vector<std::string> shippedCaFiles(const std::string& softetherDir);

 private:
  boost::asio::awaitable<AdapterMacResult> _setAdapterMac(Mac mac, rt::LoopClock::time_point deadline);

  VpncmdQueue& _queue;
  ClientHealth& _health;
  AccountOps& _accounts;
  CommandFiles& _files;
  SetTunnelMac _setTunnelMac;
  ListCaFiles _listCaFiles;
  Log _log;
  std::optional<std::string> _adapterMac;
  // The MAC change in flight; completed when it ends.
  std::shared_ptr<rt::Completer<void>> _macChange;
  // Viewed by a running change, which touches nothing once this is gone.
  rt::LifeToken _life;
};

}  // namespace qb::helper

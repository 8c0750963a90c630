#pragma once

// The engine of the desktop app and the command-line client on Linux: every
// operation is a request to the helper service over one shared link. The link
// is opened lazily, one opening is shared by everyone who needs it meanwhile,
// the helper's statuses are forwarded, a lost helper is reported once as an
// error status, and while anybody listens the link is reopened every 2 s.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "helper/client/helper_client.hpp"
#include "qb_core/engine/vpn_engine.hpp"
#include "qb_core/mtu/mtu_prober.hpp"
#include "qb_core/mtu/probe_outcome.hpp"
#include "qb_core/runtime/cancel_token.hpp"

// Where `mtuProbe` sends its probe when the caller names no target: a public
// resolver that answers ICMP echo.
#ifndef QB_DEFAULT_MTU_PROBE_TARGET
#define QB_DEFAULT_MTU_PROBE_TARGET "1.1.1.1"
#endif

namespace qb::helper {

inline constexpr std::string_view kDefaultMtuProbeTarget = QB_DEFAULT_MTU_PROBE_TARGET;

class HelperVpnEngine : public VpnEngine {
 public:
  using Connector = std::function<boost::asio::awaitable<std::shared_ptr<HelperClient>>()>;

  static constexpr std::chrono::seconds kRetryDelay{2};
  static constexpr std::chrono::seconds kSetMtuLimit{10};
  static constexpr std::chrono::seconds kMtuProbeLimit{5};
  static constexpr std::chrono::seconds kRenegotiateLimit{10};

  // Whether the engine ends the links its connector hands out. A borrowed
  // link belongs to the caller, who keeps using it after the engine is gone.
  enum class Links { owned, borrowed };

  // Without a connector: `HelperClient::connect` on the system helper's
  // socket, which must be served by root.
  explicit HelperVpnEngine(boost::asio::any_io_executor ex, Connector connector = {},
                           Links links = Links::owned);
  // Stops retrying and hangs up the link; `dispose` does the same and waits.
  ~HelperVpnEngine() override;
  HelperVpnEngine(const HelperVpnEngine&) = delete;
  HelperVpnEngine& operator=(const HelperVpnEngine&) = delete;

  // The first listener makes the engine link to the helper; while there is a
  // listener a lost link is retried every 2 s.
  rt::Subscription status(VpnStatusListener listener) override;
  // Never fails: the disconnected status when the helper gives no status.
  boost::asio::awaitable<VpnStatus> currentStatus() override;
  // Never fails: the empty set when the helper gives none.
  boost::asio::awaitable<CapabilitySet> capabilities() override;
  // The helper's IpcError, a time-out or a failure to link pass to the caller.
  boost::asio::awaitable<void> connect(ConnectRequest request) override;
  boost::asio::awaitable<void> disconnect() override;

  // Never fails: true only when the helper answers true.
  boost::asio::awaitable<bool> isAvailable();
  // The MTU the helper applied; IpcError "internal" "setMtu answered ..." for
  // an answer without an integer "applied".
  boost::asio::awaitable<int> setMtu(int mtu);
  // Whether `payloadBytes` of payload pass to `host` (the default probe
  // target when none) outside the tunnel. Throws MtuProbeUnsupported when the
  // helper cannot or will not probe, so the caller tries its next prober; a
  // probe without an answer in time counts as too big for the path.
  boost::asio::awaitable<MtuProbeOutcome> mtuProbe(int payloadBytes,
                                                   std::optional<std::string> host = std::nullopt);
  // Never fails: outcome unsupported with a reason starting "renegotiate"
  // when the re-test could not be asked for.
  boost::asio::awaitable<qb::ProbeAnswer> renegotiateSizes();
  // Stops retrying, stops forwarding, closes the link and the status stream.
  boost::asio::awaitable<void> dispose();

  // What listeners hear once when an open link is lost.
  static VpnStatus engineMissingStatus();

 private:
  struct State;
  static boost::asio::awaitable<std::shared_ptr<HelperClient>> link(std::shared_ptr<State> s);
  static boost::asio::awaitable<std::shared_ptr<HelperClient>> open(std::shared_ptr<State> s);
  static boost::asio::awaitable<void> watch(std::shared_ptr<State> s, std::shared_ptr<HelperClient> client);
  static boost::asio::awaitable<void> linkForListener(std::shared_ptr<State> s);
  static boost::asio::awaitable<void> retryAfterDelay(std::shared_ptr<State> s, rt::CancelToken token);
  static void scheduleRetry(const std::shared_ptr<State>& s);
  static boost::asio::awaitable<boost::json::value> request(std::shared_ptr<State> s, std::string method,
                                                            boost::json::object params,
                                                            rt::LoopClock::duration limit);

  std::shared_ptr<State> _s;
};

}  // namespace qb::helper

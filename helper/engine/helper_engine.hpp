#pragma once

// The helper's tunnel engine as the rest of the helper service sees it: one
// per service, built by the start-up, driven by the IPC server, and the only
// source of the session's status.

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/auto/auto_events.hpp"
#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/engine/connect_request.hpp"
#include "qb_core/engine/vpn_status.hpp"
#include "qb_core/mtu/path_probe_result.hpp"
#include "qb_core/runtime/broadcast.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
class HostPolicy;
}  // namespace qb

namespace qb::helper {

class SessionEndNotes;

// "ok", "too_big_local", "too_big_path", "unsupported".
inline std::string_view wireName(PathProbeResult result) noexcept {
  switch (result) {
    case PathProbeResult::ok:
      return "ok";
    case PathProbeResult::tooBigLocal:
      return "too_big_local";
    case PathProbeResult::tooBigPath:
      return "too_big_path";
    case PathProbeResult::unsupported:
      break;
  }
  return "unsupported";
}

// The answer of one engine path probe.
struct ProbeAnswer {
  PathProbeResult outcome = PathProbeResult::unsupported;
  std::optional<std::string> carrier;
  bool outerDf = false;
  std::optional<std::string> reason;

  // {"outcome": wire name, "outerDf": false, "reason": only when there is one}
  boost::json::object toMap() const {
    boost::json::object o;
    o["outcome"] = wireName(outcome);
    o["outerDf"] = false;
    if (reason) o["reason"] = *reason;
    return o;
  }
};

class HelperEngine {
 public:
  virtual ~HelperEngine() = default;

  // Crash recovery at start-up; the IPC server starts only after it.
  virtual boost::asio::awaitable<void> recover() = 0;
  // Starts the background warm-up; not awaited.
  virtual void warmUp() = 0;
  // Stops the session, keeps a stored kill switch, stops the VPN client and
  // closes the status stream.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // The session-end log, handed over after construction.
  virtual void setSessionEndNotes(std::shared_ptr<SessionEndNotes> notes) = 0;

  // Every status the engine emits.
  virtual rt::Broadcast<VpnStatus>& status() = 0;
  // The latest status.
  virtual const VpnStatus& currentStatus() const = 0;
  // The map sent to clients: the status's map with the helper's session
  // facts laid over it and the error message scrubbed.
  virtual boost::json::object statusMap(const VpnStatus& status) const = 0;
  // The map of the latest status as JSON text: what "currentStatus" answers.
  virtual std::string currentStatusText() const { return json::write(statusMap(currentStatus())); }
  // Whether a stored kill switch holds the block with no session: the
  // "killSwitchHeld" of the current status map, without building the map.
  virtual bool killSwitchHeld() const = 0;

  // The capability list announced to clients.
  virtual boost::json::array capabilities() const = 0;
  // The supported plan version; none when the engine hosts no Automatic plans.
  virtual std::optional<int> planVersion() const = 0;
  bool hostsPlans() const { return planVersion().has_value(); }

  // Returns once the run has started; failures raise (an EngineRefusal passes to
  // the client as it is).
  virtual boost::asio::awaitable<void> connect(ConnectRequest request, std::optional<int> transports,
                                               bool tcpOnly) = 0;
  virtual boost::asio::awaitable<AutoIntent> connectPlan(ConnectRequest request,
                                                         std::optional<std::string> evidenceOwner) = 0;
  // "bad_plan", "engine_too_old", "plan_stale", or none.
  virtual std::optional<std::string> planRejectReason(const ConnectRequest& request,
                                                      const HostPolicy& policy) const = 0;
  // Returns after the teardown.
  virtual boost::asio::awaitable<void> disconnect() = 0;
  // A new intent, then disconnect.
  virtual boost::asio::awaitable<AutoIntent> stop() = 0;
  virtual boost::asio::awaitable<void> retryPendingClear() = 0;

  virtual AutoHostIntent hostIntent() const = 0;
  virtual AutoJournalPage readJournal(const AutoJournalRead& read, std::optional<std::string> evidenceOwner,
                                      bool isRoot) const = 0;
  // The install secret; raises when it cannot be read or made.
  virtual std::vector<std::uint8_t> evidenceSecret() = 0;
  // The account scope of a user name under the install secret.
  virtual std::string accountScopeFor(const std::string& username) = 0;

  // The applied MTU; raises EngineRefusal "not_connected" without a session.
  virtual boost::asio::awaitable<std::int64_t> setMtu(std::int64_t mtu) = 0;
  virtual boost::asio::awaitable<PathProbeResult> mtuProbe(std::int64_t size, std::optional<std::string> host,
                                                           std::optional<std::int64_t> payload) = 0;
  // Always raises EngineRefusal "unknown_method".
  virtual boost::asio::awaitable<boost::json::value> mtuProbeTunnel(std::int64_t size, std::string target,
                                                                    std::string carrier,
                                                                    std::int64_t timeoutMs) = 0;
  virtual boost::asio::awaitable<ProbeAnswer> renegotiateSizes() = 0;
};

}  // namespace qb::helper

#pragma once

// The system-extension gate in front of a connect. Only builds whose VPN runs
// as an approved system extension need it; on Linux the extension service is
// the unsupported one and the gate is open at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/runtime/broadcast.hpp"

namespace qb {

enum class SysexState {
  idle,
  notInApplications,
  requesting,
  needsUserApproval,
  willCompleteAfterReboot,
  active,
  deactivating,
  deactivated,
  failed,
  unsupported,
};
// Wire names in declaration order; `unsupported` has none.
inline constexpr std::string_view kSysexStateWireNames[] = {"idle",
                                                            "not_in_applications",
                                                            "requesting",
                                                            "needs_user_approval",
                                                            "will_complete_after_reboot",
                                                            "active",
                                                            "deactivating",
                                                            "deactivated",
                                                            "failed"};
// "needsUserApproval"
std::string_view name(SysexState state) noexcept;

struct SysexStatus {
  SysexState state = SysexState::idle;
  std::optional<std::int64_t> code;
  std::optional<std::string> message;

  // Anything but a map is `unsupported`; an unknown or missing "state" is
  // `idle`; "code" kept when an integer, "message" when a non-empty text.
  static SysexStatus fromMap(const boost::json::value& value);
  // "SysexStatus(SysexState.active, code: null, message: null)"
  std::string toString() const;

  friend bool operator==(const SysexStatus&, const SysexStatus&) = default;
};

class SysexService {
 public:
  virtual ~SysexService() = default;
  virtual boost::asio::awaitable<SysexStatus> status() = 0;
  // Every later extension status.
  virtual rt::Subscription states(std::function<void(const SysexStatus&)> listener) = 0;
};

// The service of every platform without system extensions.
class UnsupportedSysexService : public SysexService {
 public:
  explicit UnsupportedSysexService(boost::asio::any_io_executor ex) : _states(std::move(ex)) {}
  boost::asio::awaitable<SysexStatus> status() override;
  // Never delivers anything.
  rt::Subscription states(std::function<void(const SysexStatus&)> listener) override {
    return _states.listen(std::move(listener));
  }

 private:
  rt::Broadcast<SysexStatus> _states;
};

// Whether a connect may go ahead. A Linux build has no extension to wait for:
// the gate asks nobody and is always ready.
class SysexGate {
 public:
  boost::asio::awaitable<bool> ready() { co_return true; }
  boost::asio::awaitable<bool> readyWithin() { co_return true; }
};

}  // namespace qb

/*
 * Reads an extension report from its JSON map into a SysexStatus, prints one as text, and gives
 * the fixed answer for platforms without system extensions. Reading matches the wire spellings of
 * kSysexStateWireNames while printing goes through name() and its own table, so both tables must
 * follow the declaration order of SysexState.
 */
#include "qb_core/engine/sysex_gate.hpp"

#include "qb_core/util/json_read.hpp"

namespace qb {

std::string_view name(SysexState state) noexcept {
  static constexpr std::string_view kNames[] = {"idle",
                                                "notInApplications",
                                                "requesting",
                                                "needsUserApproval",
                                                "willCompleteAfterReboot",
                                                "active",
                                                "deactivating",
                                                "deactivated",
                                                "failed",
                                                "unsupported"};
  // The enum value is the index: needsUserApproval is 3 and picks the fourth text. A state added
  // to the enum needs its text at the same position.
  return kNames[static_cast<int>(state)];
}

SysexStatus SysexStatus::fromMap(const boost::json::value& value) {
  const auto* map = json::readObject(&value);
  if (!map) return {SysexState::unsupported, std::nullopt, std::nullopt};
  SysexStatus s;
  // The wire table has no entry for unsupported, so a map cannot report that state by name; the
  // word falls back to idle.
  s.state =
      json::readEnum<SysexState>(json::get(*map, "state"), kSysexStateWireNames).value_or(SysexState::idle);
  s.code = json::readInt(json::get(*map, "code"));
  auto message = json::readString(json::get(*map, "message"));
  if (message && !message->empty()) s.message = std::move(message);
  return s;
}

std::string SysexStatus::toString() const {
  return "SysexStatus(SysexState." + std::string(name(state)) +
         ", code: " + (code ? std::to_string(*code) : std::string("null")) +
         ", message: " + message.value_or("null") + ")";
}

boost::asio::awaitable<SysexStatus> UnsupportedSysexService::status() {
  co_return SysexStatus{SysexState::unsupported, std::nullopt, std::nullopt};
}

}  // namespace qb

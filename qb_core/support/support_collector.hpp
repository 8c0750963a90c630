#pragma once

// One collection of everything a diagnostics package of this build may hold:
// for each applicable source its size or why it is missing, the raw logs and
// the sanitized states for the package builder, and the missing list, which
// ends with the sources of the other builds. Evidence older than the last
// recorded session gets a note that travels into the package.

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qb_core/support/support_facts.hpp"
#include "qb_core/support/support_package.hpp"
#include "qb_core/support/support_readers.hpp"
#include "qb_core/support/support_sources.hpp"
#include "qb_core/support/support_state.hpp"
#include "qb_core/tuning/diagnostics_entry.hpp"

namespace qb {

struct SupportSnapshot {
  SupportVariant variant = kSupportVariant;
  std::vector<SupportItem> items;            // one per applicable source, table order
  std::vector<SupportLogPart> logParts;      // table order
  std::vector<SupportStatePart> stateParts;  // table order
  // Applicable sources that gave nothing, then the other builds' sources.
  std::vector<SupportMissing> missing;
};

using SupportSessionTime = std::chrono::sys_time<std::chrono::milliseconds>;

class SupportCollector {
 public:
  SupportVariant variant = kSupportVariant;
  SupportLogReader readLogs;
  SupportStateBuilders stateBuilders;
  std::function<SupportNetSalt()> newSalt = supportNewNetSalt;
  // Start of the last recorded session; none when unknown.
  std::function<boost::asio::awaitable<std::optional<SupportSessionTime>>()> lastSessionStart;
  // Whether a VPN session is up now.
  std::function<bool()> sessionLive;

  // Never fails because of a source: each failure becomes a missing reason.
  boost::asio::awaitable<SupportSnapshot> collect() const;
};

// The newest time among entries with session statistics; ties keep the
// earlier entry.
std::optional<SupportSessionTime> supportLastSessionStart(const std::vector<DiagnosticsEntry>& entries);

// The collector's inner steps, for it and its tests; nothing else names them.
namespace support_detail {

// The largest integer "observedAtMs" of the map entries of the value's
// "entries" list.
std::optional<SupportSessionTime> newestObserved(const boost::json::value& value);

// UTC ISO-8601 without a fraction of a second: 2024-03-05T14:07:09Z.
std::string isoUtc(SupportSessionTime time);

}  // namespace support_detail

}  // namespace qb

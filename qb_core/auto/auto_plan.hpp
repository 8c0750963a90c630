#pragma once

// The Automatic plan: the ordered route walk a client hands to the helper
// service. Both sides run the same strict parser, so they agree exactly on
// what a valid plan is; it also refuses any plan that carries a credential.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qb_core/auto/auto_lane.hpp"

namespace qb {

// Thrown by the strict plan parser at the first fault. A runtime_error, like
// a JSON decoding error, so one handler for malformed input catches both.
class AutoPlanFormatException : public std::runtime_error {
 public:
  AutoPlanFormatException(std::string code, std::string path);

  const std::string& code() const noexcept { return _code; }
  const std::string& path() const noexcept { return _path; }
  // code + " at " + path, or the code alone when the path is empty.
  std::string message() const { return what(); }
  std::string toString() const;

 private:
  std::string _code;
  std::string _path;
};

// The tunnel profile one stage asks for.
struct AutoStageProfile {
  int count = 0;  // 1..32
  bool half = false;
  bool udpAccel = false;
  bool qos = false;
  int mtu = 0;  // 576..1500
  bool compression = false;
  int intervalSec = 0;  // 0..10

  boost::json::object toMap() const;
  // The profile map alone; absent instead of a format error.
  static std::optional<AutoStageProfile> tryParse(const boost::json::value& v);
  std::string toString() const;

  std::size_t hash() const noexcept;
  friend bool operator==(const AutoStageProfile&, const AutoStageProfile&) = default;
};

// One server to try in a stage. A cdn.wss target has no dial, no TLS name and
// no ports.
struct AutoTargetV1 {
  std::string serverId;
  std::optional<std::string> dial;
  std::optional<std::string> tlsName;
  std::vector<int> ports;

  boost::json::object toMap() const;
  std::string toString() const;

  std::size_t hash() const noexcept;
  friend bool operator==(const AutoTargetV1&, const AutoTargetV1&) = default;
};

struct AutoStageV1 {
  std::string stageId;
  AutoLane lane = AutoLane::tcpPrimary;
  std::int64_t budgetMs = 0;  // 1..3,600,000
  AutoStageProfile profile;
  std::vector<AutoTargetV1> targets;

  boost::json::object toMap() const;
  std::string toString() const;

  std::size_t hash() const noexcept;
  friend bool operator==(const AutoStageV1&, const AutoStageV1&) = default;
};

// Schema version 1; the version is not a field.
struct AutoPlanV1 {
  std::int64_t policyRevision = 0;
  std::string planId;
  std::int64_t issuedAtMs = 0;
  std::int64_t expiresAtMs = 0;
  std::string directoryRev;
  std::int64_t minEngineBuild = 0;
  std::int64_t deadlineMs = 0;
  bool uncalibrated = false;
  std::vector<AutoStageV1> stages;

  // Strict: throws AutoPlanFormatException at the first fault, in the map's
  // key order.
  static AutoPlanV1 fromMap(const boost::json::value& v);
  boost::json::object toMap() const;
  // Writes and parses again: proves the plan is encodable.
  AutoPlanV1 validate() const;
  std::int64_t budgetTotalMs() const noexcept;
  // Outside its validity window at `nowMs` (wall clock): before issuedAtMs -
  // tolerance, or at or after expiresAtMs + tolerance.
  bool isStaleAt(std::int64_t nowMs, std::int64_t toleranceMs = 0) const noexcept;
  // The stages on the two TCP lanes, in plan order: what a stale plan may
  // still run.
  std::vector<AutoStageV1> tcpStages() const;
  std::string toString() const;

  std::size_t hash() const noexcept;
  friend bool operator==(const AutoPlanV1&, const AutoPlanV1&) = default;
};

}  // namespace qb

template <>
struct std::hash<qb::AutoStageProfile> {
  std::size_t operator()(const qb::AutoStageProfile& v) const noexcept { return v.hash(); }
};

template <>
struct std::hash<qb::AutoTargetV1> {
  std::size_t operator()(const qb::AutoTargetV1& v) const noexcept { return v.hash(); }
};

template <>
struct std::hash<qb::AutoStageV1> {
  std::size_t operator()(const qb::AutoStageV1& v) const noexcept { return v.hash(); }
};

template <>
struct std::hash<qb::AutoPlanV1> {
  std::size_t operator()(const qb::AutoPlanV1& v) const noexcept { return v.hash(); }
};

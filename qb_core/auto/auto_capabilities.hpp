#pragma once

// What the helper service can do with Automatic plans, announced in its
// "capabilities" answer under "autoCapsV1". Read by the clients, leniently
// below the top level: a malformed lane, candidate or CPU entry degrades, and
// only an unreadable executor or engine build refuses the whole map.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qb_core/auto/auto_lane.hpp"
#include "qb_core/auto/cpu_sample.hpp"

namespace qb {

enum class PlanExecutor { host, frontend };
inline constexpr std::string_view kPlanExecutorNames[] = {"host", "frontend"};

enum class CpuUnit { cpuSeconds, shareOfAllCores, percentOfOneCore };
inline constexpr std::string_view kCpuUnitNames[] = {"cpuSeconds", "shareOfAllCores", "percentOfOneCore"};

std::string_view name(PlanExecutor executor) noexcept;
std::string_view name(CpuUnit unit) noexcept;
// "PlanExecutor.host", "CpuUnit.cpuSeconds"
std::string toString(PlanExecutor executor);
std::string toString(CpuUnit unit);

struct AutoCapsV1;

// One (connection count, half-duplex) choice a lane can run.
struct AutoCountCandidate {
  int count = 1;      // 1..32
  bool half = false;  // only with a count of 2 or more

  boost::json::object toMap() const;
  // "(4, half)" or "(4, full)"
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoCountCandidate&) const = default;

 private:
  friend struct AutoLaneCaps;
  static std::optional<AutoCountCandidate> _parse(const boost::json::value* v);
};

// What the host can do on one lane.
struct AutoLaneCaps {
  static constexpr std::size_t kMaxCandidates = 32;

  bool supported = false;
  std::optional<int> maxConnections;  // 1..32
  std::vector<AutoCountCandidate> candidates;
  std::optional<bool> qos;
  std::optional<bool> udpAccel;
  std::optional<bool> interval;
  std::optional<std::int64_t> minBudgetMs;  // 1..3,600,000

  // What an absent or refused lane reads as.
  static const AutoLaneCaps& unsupported() noexcept;
  bool applies(int count, bool half) const noexcept;
  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoLaneCaps&) const = default;

 private:
  friend struct AutoCapsV1;
  static AutoLaneCaps _parse(const boost::json::value* v);
};

// How the host measures and reports CPU load.
struct AutoCpuCaps {
  std::optional<CpuScope> scope;
  std::optional<CpuUnit> unit;
  bool systemLoad = false;
  bool thread = false;
  std::optional<bool> thermalPressure;
  std::optional<bool> powerSave;

  boost::json::object toMap() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  bool operator==(const AutoCpuCaps&) const = default;

 private:
  friend struct AutoCapsV1;
  static std::optional<AutoCpuCaps> _parse(const boost::json::value* v);
};

struct AutoCapsV1 {
  PlanExecutor planExecutor = PlanExecutor::host;
  std::int64_t engineBuild = 0;  // 0..2^53-1
  // Supported lanes only, in lane order.
  std::map<AutoLane, AutoLaneCaps> lanes;
  std::optional<AutoCpuCaps> cpu;

  // The whole "capabilities" answer: the first element that is an object
  // with "autoCapsV1" decides. Absent means the engine cannot run plans.
  static std::optional<AutoCapsV1> fromCapabilities(const boost::json::value& answer);
  // The value under "autoCapsV1".
  static std::optional<AutoCapsV1> fromMap(const boost::json::value& v);
  // As the helper service writes it: the executor is always "host".
  boost::json::object toMap() const;
  // {"autoCapsV1": toMap()}, the element the helper appends to its answer.
  boost::json::object toCapabilityEntry() const;
  const AutoLaneCaps& lane(AutoLane lane) const noexcept;
  std::vector<AutoLane> supportedLanes() const;
  std::string toString() const;
  std::size_t hash() const noexcept;
  // A missing lane equals the unsupported constant.
  bool operator==(const AutoCapsV1& other) const;
};

}  // namespace qb

template <>
struct std::hash<qb::AutoCountCandidate> {
  std::size_t operator()(const qb::AutoCountCandidate& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoLaneCaps> {
  std::size_t operator()(const qb::AutoLaneCaps& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoCpuCaps> {
  std::size_t operator()(const qb::AutoCpuCaps& v) const noexcept { return v.hash(); }
};
template <>
struct std::hash<qb::AutoCapsV1> {
  std::size_t operator()(const qb::AutoCapsV1& v) const noexcept { return v.hash(); }
};

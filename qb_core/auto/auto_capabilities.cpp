/*
 * Turns the helper's announced abilities into values and back into JSON. Reading goes down from
 * the answer's array to one map, then to its lanes, their candidates and the CPU entry; each level
 * decides by itself whether a bad part is dropped or refuses the whole. Lanes that are not
 * supported are never stored by the reader, and lookup answers them with one shared constant.
 * Equality, hashing and the supported list all go through that lookup, so an absent lane and a
 * stored default one count as the same.
 */
#include "qb_core/auto/auto_capabilities.hpp"

#include <algorithm>
#include <boost/json/array.hpp>

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr std::int64_t kMaxConnections = 32;
constexpr std::int64_t kMaxMinBudgetMs = 3'600'000;

}  // namespace

// The enum value is the index into the name table, so both must keep the same order.
std::string_view name(PlanExecutor executor) noexcept {
  return kPlanExecutorNames[static_cast<int>(executor)];
}
std::string_view name(CpuUnit unit) noexcept { return kCpuUnitNames[static_cast<int>(unit)]; }
std::string toString(PlanExecutor executor) { return "PlanExecutor." + std::string(name(executor)); }
std::string toString(CpuUnit unit) { return "CpuUnit." + std::string(name(unit)); }

std::optional<AutoCountCandidate> AutoCountCandidate::_parse(const boost::json::value* v) {
  const object* map = json::readObject(v);
  if (!map) return std::nullopt;
  auto count = autowire::wireInt(json::get(*map, "count"), 1, kMaxConnections);
  auto half = json::readBool(json::get(*map, "half"));
  // Half needs two connections: (1, half) is refused, (1, full) and (2, half) pass.
  if (!count || !half || (*half && *count < 2)) return std::nullopt;
  return AutoCountCandidate{static_cast<int>(*count), *half};
}

boost::json::object AutoCountCandidate::toMap() const {
  object m;
  m["count"] = count;
  m["half"] = half;
  return m;
}

std::string AutoCountCandidate::toString() const {
  return "(" + std::to_string(count) + ", " + (half ? "half" : "full") + ")";
}

std::size_t AutoCountCandidate::hash() const noexcept { return hashMix(hashOf(count), hashOf(half)); }

// A function-local static, so the reference handed out stays valid after the call and can stand in
// for any absent lane.
const AutoLaneCaps& AutoLaneCaps::unsupported() noexcept {
  static const AutoLaneCaps kUnsupported{};
  return kUnsupported;
}

AutoLaneCaps AutoLaneCaps::_parse(const boost::json::value* v) {
  const object* map = json::readObject(v);
  // Only a true flag opens the lane; otherwise the other keys are not looked at and a copy of the
  // constant is returned.
  if (!map || !json::isTrue(json::get(*map, "supported"))) return unsupported();
  AutoLaneCaps caps;
  caps.supported = true;
  // A maximum outside 1 to 32 is left empty, which lifts the check against it below rather than
  // refusing the lane.
  if (auto max = autowire::wireInt(json::get(*map, "maxConnections"), 1, kMaxConnections))
    caps.maxConnections = static_cast<int>(*max);
  if (const array* list = json::readArray(json::get(*map, "candidates"))) {
    for (const value& e : *list) {
      // Counts the candidates kept, not the entries seen, so bad or repeated ones use up none of
      // the 32 places.
      if (caps.candidates.size() >= kMaxCandidates) break;
      auto c = AutoCountCandidate::_parse(&e);
      // With a maximum of 4, a candidate of 6 is skipped while 4 stays; later entries are still
      // read.
      if (!c || (caps.maxConnections && c->count > *caps.maxConnections)) continue;
      if (std::find(caps.candidates.begin(), caps.candidates.end(), *c) != caps.candidates.end()) continue;
      caps.candidates.push_back(*c);
    }
  }
  // These stay empty when unreadable, so not told remains distinct from false.
  caps.qos = json::readBool(json::get(*map, "qos"));
  caps.udpAccel = json::readBool(json::get(*map, "udpAccel"));
  caps.interval = json::readBool(json::get(*map, "interval"));
  caps.minBudgetMs = autowire::wireInt(json::get(*map, "minBudgetMs"), 1, kMaxMinBudgetMs);
  return caps;
}

bool AutoLaneCaps::applies(int count, bool half) const noexcept {
  return std::find(candidates.begin(), candidates.end(), AutoCountCandidate{count, half}) != candidates.end();
}

boost::json::object AutoLaneCaps::toMap() const {
  object m;
  m["supported"] = supported;
  if (maxConnections) m["maxConnections"] = *maxConnections;
  if (!candidates.empty()) {
    array list;
    for (const auto& c : candidates) list.push_back(c.toMap());
    m["candidates"] = std::move(list);
  }
  json::putIf(m, "qos", qos);
  json::putIf(m, "udpAccel", udpAccel);
  json::putIf(m, "interval", interval);
  json::putIf(m, "minBudgetMs", minBudgetMs);
  return m;
}

std::string AutoLaneCaps::toString() const { return "AutoLaneCaps(" + json::write(toMap()) + ")"; }

std::size_t AutoLaneCaps::hash() const noexcept {
  std::size_t h = hashMix(hashOf(supported), hashOf(maxConnections));
  // Folded in list order, since equality also compares candidates in order.
  std::size_t list = 1;
  for (const auto& c : candidates) list = hashMix(list, c.hash());
  for (std::size_t v : {list, hashOf(qos), hashOf(udpAccel), hashOf(interval), hashOf(minBudgetMs)})
    h = hashMix(h, v);
  return h;
}

std::optional<AutoCpuCaps> AutoCpuCaps::_parse(const boost::json::value* v) {
  const object* map = json::readObject(v);
  if (!map) return std::nullopt;
  // Any object gives an entry, even with no readable key: the scope and unit stay empty and the
  // two plain flags false.
  AutoCpuCaps caps;
  caps.scope = autowire::wireEnum<CpuScope>(json::get(*map, "scope"), kCpuScopeNames);
  caps.unit = autowire::wireEnum<CpuUnit>(json::get(*map, "unit"), kCpuUnitNames);
  caps.systemLoad = json::isTrue(json::get(*map, "systemLoad"));
  caps.thread = json::isTrue(json::get(*map, "thread"));
  caps.thermalPressure = json::readBool(json::get(*map, "thermalPressure"));
  caps.powerSave = json::readBool(json::get(*map, "powerSave"));
  return caps;
}

boost::json::object AutoCpuCaps::toMap() const {
  object m;
  if (scope) m["scope"] = name(*scope);
  if (unit) m["unit"] = name(*unit);
  m["systemLoad"] = systemLoad;
  m["thread"] = thread;
  json::putIf(m, "thermalPressure", thermalPressure);
  json::putIf(m, "powerSave", powerSave);
  return m;
}

std::string AutoCpuCaps::toString() const { return "AutoCpuCaps(" + json::write(toMap()) + ")"; }

std::size_t AutoCpuCaps::hash() const noexcept {
  std::size_t h = hashMix(hashOf(scope), hashOf(unit));
  for (std::size_t v : {hashOf(systemLoad), hashOf(thread), hashOf(thermalPressure), hashOf(powerSave)})
    h = hashMix(h, v);
  return h;
}

std::optional<AutoCapsV1> AutoCapsV1::fromCapabilities(const boost::json::value& answer) {
  const array* list = answer.if_array();
  if (!list) return std::nullopt;
  for (const value& e : *list) {
    const object* map = e.if_object();
    if (!map) continue;
    // The first map holding the key ends the search, even when its value is refused; a later
    // element is not tried.
    if (const value* caps = json::get(*map, "autoCapsV1")) return fromMap(*caps);
  }
  return std::nullopt;
}

std::optional<AutoCapsV1> AutoCapsV1::fromMap(const boost::json::value& v) {
  const object* map = v.if_object();
  if (!map) return std::nullopt;
  auto executor = autowire::wireEnum<PlanExecutor>(json::get(*map, "planExecutor"), kPlanExecutorNames);
  auto build = autowire::wireInt(json::get(*map, "engineBuild"), 0, autowire::kMaxSafeInt);
  // Build 0 is valid: this tests whether a number was read, not its value.
  if (!executor || !build) return std::nullopt;
  AutoCapsV1 caps;
  caps.planExecutor = *executor;
  caps.engineBuild = *build;
  if (const object* lanes = json::readObject(json::get(*map, "lanes"))) {
    // Walks the known lanes rather than the map's keys, so an unknown lane name is ignored.
    for (AutoLane lane : kAutoLanes) {
      AutoLaneCaps laneCaps = AutoLaneCaps::_parse(json::get(*lanes, wireName(lane)));
      if (laneCaps.supported) caps.lanes.emplace(lane, std::move(laneCaps));
    }
  }
  caps.cpu = AutoCpuCaps::_parse(json::get(*map, "cpu"));
  return caps;
}

boost::json::object AutoCapsV1::toMap() const {
  object m;
  // The stored executor is not used here, so a value read as frontend is written as host and does
  // not survive a round trip.
  m["planExecutor"] = name(PlanExecutor::host);
  m["engineBuild"] = engineBuild;
  object laneMap;
  for (const auto& [lane, caps] : lanes)
    if (caps.supported) laneMap[wireName(lane)] = caps.toMap();
  m["lanes"] = std::move(laneMap);
  if (cpu) m["cpu"] = cpu->toMap();
  return m;
}

boost::json::object AutoCapsV1::toCapabilityEntry() const {
  object m;
  m["autoCapsV1"] = toMap();
  return m;
}

// The reference points into the map or at the constant, so it must not outlive the stored entry.
const AutoLaneCaps& AutoCapsV1::lane(AutoLane lane) const noexcept {
  auto it = lanes.find(lane);
  return it == lanes.end() ? AutoLaneCaps::unsupported() : it->second;
}

std::vector<AutoLane> AutoCapsV1::supportedLanes() const {
  std::vector<AutoLane> out;
  for (AutoLane l : kAutoLanes)
    if (lane(l).supported) out.push_back(l);
  return out;
}

std::string AutoCapsV1::toString() const {
  std::string s =
      "AutoCapsV1(" + std::string(name(planExecutor)) + ", build " + std::to_string(engineBuild) + ", ";
  auto supported = supportedLanes();
  for (std::size_t i = 0; i < supported.size(); ++i)
    s += (i ? ", " : "") + std::string(wireName(supported[i]));
  return s + ")";
}

std::size_t AutoCapsV1::hash() const noexcept {
  std::size_t h = hashMix(hashOf(planExecutor), hashOf(engineBuild));
  h = hashMix(h, hashOf(cpu));
  // Absent lanes add the constant's hash, which keeps equal values on equal hashes.
  for (AutoLane l : kAutoLanes) h = hashMix(h, lane(l).hash());
  return h;
}

bool AutoCapsV1::operator==(const AutoCapsV1& other) const {
  if (planExecutor != other.planExecutor || engineBuild != other.engineBuild || cpu != other.cpu)
    return false;
  // Compared lane by lane, not map with map: a stored default entry equals a missing one.
  for (AutoLane l : kAutoLanes)
    if (!(lane(l) == other.lane(l))) return false;
  return true;
}

}  // namespace qb

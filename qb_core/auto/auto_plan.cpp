/*
 * Parses an Automatic plan from JSON strictly, and writes, hashes and prints its parts.
 * AutoPlanV1::fromMap first walks the whole input for secret keys and excess depth, then descends
 * through stages, targets and profiles, handing each parser the path of its value. The first
 * violation throws AutoPlanFormatException with a code and that path, so no partly filled plan
 * gets out. Unknown keys are otherwise ignored, except in a cdnWss target. The toMap writers must
 * produce what fromMap accepts, because validate sends a plan through both.
 */
#include "qb_core/auto/auto_plan.hpp"

#include <algorithm>
#include <array>
#include <boost/json/array.hpp>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// One hour for a single stage.
constexpr std::int64_t kMaxStageBudgetMs = 3'600'000;
// 24 hours, used both for the time from issue to expiry and for the overall deadline.
constexpr std::int64_t kMaxPlanSpanMs = 86'400'000;
// Equals the number of lanes: stages must strictly ascend by lane, so a valid plan cannot hold
// more.
constexpr std::size_t kMaxStages = 6;
constexpr std::size_t kMaxTargets = 32;
constexpr std::size_t kMaxPorts = 32;
constexpr std::size_t kMaxKeyInPath = 32;
constexpr int kMaxWalkDepth = 16;

// Compared against the lower-cased key, so "Password" and "PROXYPASS" match.
constexpr std::array<std::string_view, 6> kSecretKeys = {"token", "t",         "password",
                                                         "pass",  "proxypass", "secret"};

// Being noreturn, it lets callers use a pointer or optional straight after the check that calls
// it.
[[noreturn]] void _fail(std::string code, std::string path) {
  throw AutoPlanFormatException(std::move(code), std::move(path));
}

// A key as it may appear in a path: every UTF-16 unit outside [A-Za-z0-9_]
// becomes "?", then the first 32 are kept. The key is peer text, so the path
// never carries anything but those characters and "?".
std::string cleanKey(std::string_view key) {
  std::string out;
  // Walks bytes but counts output characters, so a long key is read only until 32 of them exist.
  for (std::size_t i = 0; i < key.size() && out.size() < kMaxKeyInPath;) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      out += autowire::isUnsafeKeyChar(static_cast<char>(c)) ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte gives the length of the UTF-8 sequence: 0xC3 means 2, 0xE2 means 3, 0xF0 means
    // 4. Other bytes, such as a stray continuation byte, count as 1.
    std::size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > key.size()) len = 1;
    out += len == 4 ? "??" : "?";  // a 4-byte sequence is a surrogate pair
    i += len;
  }
  // A 4-byte sequence adds two characters at once, so 31 can become 33 and the last one has to go.
  if (out.size() > kMaxKeyInPath) out.resize(kMaxKeyInPath);
  return out;
}

// Only the new key is cleaned. The prefix is already a path, and cleaning it again would turn its
// dots and brackets into "?". With an empty prefix there is no leading dot: "mtu", but
// "stages[0].profile.mtu" further down.
std::string _join(const std::string& prefix, std::string_view key) {
  std::string clean = cleanKey(key);
  return prefix.empty() ? clean : prefix + "." + clean;
}

std::string indexed(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

bool isSecretKey(std::string_view key) {
  std::string lower = lowerAscii(key);
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), lower) != kSecretKeys.end();
}

// Depth-first in map order. A secret key throws at once; the first value
// nested too deeply is only reported back, so that a secret key met later
// still wins.
std::optional<std::string> _refuseSecretKeys(const value& v, const std::string& path, int depth) {
  // Scalars have no keys and add no depth, so they end the walk before the depth test.
  if (!v.is_object() && !v.is_array()) return std::nullopt;
  // The root is depth 1, so maps and lists at depths 1 to 16 are entered and one at 17 is reported
  // unopened. This bounds the recursion whatever the input's nesting.
  if (depth > kMaxWalkDepth) return path;
  std::optional<std::string> first;
  if (const object* map = v.if_object()) {
    for (const auto& kv : *map) {
      std::string child = _join(path, kv.key());
      // The error carries the path of the key, not the value stored under it.
      if (isSecretKey(kv.key())) _fail("secret_key", child);
      auto deep = _refuseSecretKeys(kv.value(), child, depth + 1);
      if (deep && !first) first = std::move(deep);
    }
  } else {
    const array& list = v.get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto deep = _refuseSecretKeys(list[i], indexed(path, i), depth + 1);
      if (deep && !first) first = std::move(deep);
    }
  }
  return first;
}

// Keeps "missing" apart from "invalid", which the callers raise for a value that is present but
// wrong. The returned reference points into the map and lives no longer than it does.
const value& _required(const object& map, const std::string& prefix, std::string_view key) {
  const value* v = json::get(map, key);
  if (!v) _fail("missing", _join(prefix, key));
  return *v;
}

std::int64_t _int(const object& map, const std::string& prefix, std::string_view key, std::int64_t min,
                  std::int64_t max) {
  auto n = autowire::wireInt(&_required(map, prefix, key), min, max);
  if (!n) _fail("invalid", _join(prefix, key));
  return *n;
}

bool _bool(const object& map, const std::string& prefix, std::string_view key) {
  const value& v = _required(map, prefix, key);
  if (!v.is_bool()) _fail("invalid", _join(prefix, key));
  return v.get_bool();
}

// Returns a copy of the string once check accepts it. The kind is tested first because get_string
// does not test it.
template <class Check>
std::string _match(const object& map, const std::string& prefix, std::string_view key, Check check) {
  const value& v = _required(map, prefix, key);
  if (!v.is_string() || !check(std::string_view(v.get_string()))) _fail("invalid", _join(prefix, key));
  return std::string(v.get_string());
}

std::string _host(const object& map, const std::string& prefix, std::string_view key) {
  return _match(map, prefix, key, [](std::string_view s) { return s.size() <= 253 && autowire::isHost(s); });
}

AutoStageProfile parseProfile(const value& v, const std::string& q) {
  const object* map = v.if_object();
  if (!map) _fail("invalid", q);
  AutoStageProfile p;
  p.count = static_cast<int>(_int(*map, q, "count", 1, 32));
  p.half = _bool(*map, q, "half");
  p.udpAccel = _bool(*map, q, "udpAccel");
  p.qos = _bool(*map, q, "qos");
  p.mtu = static_cast<int>(_int(*map, q, "mtu", 576, 1500));
  p.compression = _bool(*map, q, "compression");
  p.intervalSec = static_cast<int>(_int(*map, q, "intervalSec", 0, 10));
  // Both fields are fine on their own here; only the pair is refused. A count of 1 with half set
  // fails at "half", while a count of 2 passes.
  if (p.half && p.count < 2) _fail("invalid", _join(q, "half"));
  return p;
}

std::vector<int> parsePorts(const value& v, AutoLane lane, const std::string& path) {
  const array* list = v.if_array();
  // The comparison demands ports on lanes that use them and forbids them elsewhere. On tcp.primary
  // an empty list fails (true == true); on restricted.dns a list of one port fails (false ==
  // false) and an empty one passes. The key still has to hold a list.
  if (!list || list->size() > kMaxPorts || list->empty() == usesPorts(lane)) _fail("invalid", path);
  std::vector<int> ports;
  for (const value& e : *list) {
    auto port = autowire::wireInt(&e, 1, 65535);
    // Duplicates are refused rather than merged, and the path names the whole list, not the entry.
    // Accepted ports keep their given order.
    if (!port || std::find(ports.begin(), ports.end(), *port) != ports.end()) _fail("invalid", path);
    ports.push_back(static_cast<int>(*port));
  }
  return ports;
}

AutoTargetV1 parseTarget(const value& v, AutoLane lane, const std::string& t) {
  const object* map = v.if_object();
  if (!map) _fail("invalid", t);
  AutoTargetV1 target;
  target.serverId = _match(*map, t, "serverId", autowire::isId);
  // A cdnWss target is its server id alone: any other key is refused, and dial, tlsName and ports
  // keep their defaults. AutoTargetV1::toMap relies on the absent dial.
  if (lane == AutoLane::cdnWss) {
    for (const auto& kv : *map)
      if (kv.key() != "serverId") _fail("invalid", _join(t, kv.key()));
    return target;
  }
  target.dial = _host(*map, t, "dial");
  target.tlsName = _host(*map, t, "tlsName");
  target.ports = parsePorts(_required(*map, t, "ports"), lane, _join(t, "ports"));
  return target;
}

AutoStageV1 parseStage(const value& v, const std::string& p) {
  const object* map = v.if_object();
  if (!map) _fail("invalid", p);
  AutoStageV1 stage;
  stage.stageId = _match(*map, p, "stageId", autowire::isId);
  // The lane is settled before the targets because it decides which target fields are allowed and
  // whether ports are needed. A value that is not a string fails like an unknown name.
  auto lane = autoLaneFromWire(&_required(*map, p, "lane"));
  if (!lane) _fail("invalid", _join(p, "lane"));
  stage.lane = *lane;
  stage.budgetMs = _int(*map, p, "budgetMs", 1, kMaxStageBudgetMs);
  stage.profile = parseProfile(_required(*map, p, "profile"), _join(p, "profile"));
  std::string targetsPath = _join(p, "targets");
  const array* targets = _required(*map, p, "targets").if_array();
  if (!targets || targets->empty() || targets->size() > kMaxTargets) _fail("invalid", targetsPath);
  for (std::size_t j = 0; j < targets->size(); ++j) {
    std::string t = indexed(targetsPath, j);
    AutoTargetV1 target = parseTarget((*targets)[j], stage.lane, t);
    // A target is a duplicate only when server and dial both match, so one server may appear with
    // two dial names. On cdnWss no dial is set, so two absent ones compare equal and the server id
    // alone decides; the error path then names "serverId".
    for (const auto& earlier : stage.targets)
      if (earlier.serverId == target.serverId && earlier.dial == target.dial)
        _fail("invalid", _join(t, target.dial ? "dial" : "serverId"));
    stage.targets.push_back(std::move(target));
  }
  return stage;
}

}  // namespace

// The base class is initialised before the members, so the message is built while code and path
// still hold their text. Moving them out any earlier would leave it incomplete.
AutoPlanFormatException::AutoPlanFormatException(std::string code, std::string path)
    : std::runtime_error(path.empty() ? code : code + " at " + path),
      _code(std::move(code)),
      _path(std::move(path)) {}

std::string AutoPlanFormatException::toString() const { return "AutoPlanFormatException: " + message(); }

boost::json::object AutoStageProfile::toMap() const {
  object m;
  m["count"] = count;
  m["half"] = half;
  m["udpAccel"] = udpAccel;
  m["qos"] = qos;
  m["mtu"] = mtu;
  m["compression"] = compression;
  m["intervalSec"] = intervalSec;
  return m;
}

std::size_t AutoStageProfile::hash() const noexcept {
  std::size_t h = hashOf(count);
  for (std::size_t v :
       {hashOf(half), hashOf(udpAccel), hashOf(qos), hashOf(mtu), hashOf(compression), hashOf(intervalSec)})
    h = hashMix(h, v);
  return h;
}

// The empty prefix only affects error paths, which are discarded here with the exception. Other
// exception types still pass through.
std::optional<AutoStageProfile> AutoStageProfile::tryParse(const boost::json::value& v) {
  try {
    return parseProfile(v, "");
  } catch (const AutoPlanFormatException&) {
    return std::nullopt;
  }
}

// Flags show only when set: count 8 with half, intervalSec 1 and mtu 1500 reads
// "AutoStageProfile(8×, half, 1 s, MTU 1500)".
std::string AutoStageProfile::toString() const {
  std::string s = "AutoStageProfile(" + std::to_string(count) + "\u00d7";
  if (half) s += ", half";
  if (udpAccel) s += ", UDP";
  if (qos) s += ", QoS";
  if (compression) s += ", compress";
  return s + ", " + std::to_string(intervalSec) + " s, MTU " + std::to_string(mtu) + ")";
}

boost::json::object AutoTargetV1::toMap() const {
  object m;
  m["serverId"] = serverId;
  if (dial) m["dial"] = *dial;
  if (tlsName) m["tlsName"] = *tlsName;
  // The condition is dial, not a filled list. A restricted.dns target must write its empty "ports"
  // because parseTarget requires the key, while a cdnWss target must not write it at all.
  if (dial) m["ports"] = array(ports.begin(), ports.end());
  return m;
}

std::size_t AutoTargetV1::hash() const noexcept {
  return hashMix(hashMix(hashMix(hashOf(serverId), hashOf(dial)), hashOf(tlsName)), hashOf(ports));
}

std::string AutoTargetV1::toString() const {
  if (!dial) return "AutoTargetV1(" + serverId + ")";
  std::string s = "AutoTargetV1(" + serverId + ", " + *dial + ", ports [";
  for (std::size_t i = 0; i < ports.size(); ++i) s += (i ? ", " : "") + std::to_string(ports[i]);
  return s + "])";
}

boost::json::object AutoStageV1::toMap() const {
  object m;
  m["stageId"] = stageId;
  m["lane"] = wireName(lane);
  m["budgetMs"] = budgetMs;
  m["profile"] = profile.toMap();
  array list;
  for (const auto& t : targets) list.push_back(t.toMap());
  m["targets"] = std::move(list);
  return m;
}

std::size_t AutoStageV1::hash() const noexcept {
  std::size_t h = hashMix(hashOf(stageId), hashOf(lane));
  return hashMix(hashMix(hashMix(h, hashOf(budgetMs)), profile.hash()), hashOf(targets));
}

std::string AutoStageV1::toString() const {
  return "AutoStageV1(" + stageId + ", " + std::string(wireName(lane)) + ", " + std::to_string(budgetMs) +
         " ms, " + profile.toString() + ", " + std::to_string(targets.size()) + " targets)";
}

AutoPlanV1 AutoPlanV1::fromMap(const boost::json::value& v) {
  const object* map = v.if_object();
  if (!map) _fail("not_a_map", "");
  // Runs before the other field checks, so a secret key is reported even if the schema version is
  // wrong too. The depth error is raised only once the walk has finished without finding a secret
  // key.
  if (auto deep = _refuseSecretKeys(v, "", 1)) _fail("invalid", *deep);
  const std::string top;
  // Read with json::get instead of _required, so an absent version does not raise "missing".
  if (!autowire::wireInt(json::get(*map, "schemaVersion"), 1, 1))
    _fail("unsupported_schema", "schemaVersion");
  AutoPlanV1 plan;
  plan.policyRevision = _int(*map, top, "policyRevision", 1, autowire::kMaxSafeInt);
  plan.planId = _match(*map, top, "planId", autowire::isPlanId);
  plan.issuedAtMs = _int(*map, top, "issuedAtMs", 1, autowire::kMaxSafeInt);
  plan.expiresAtMs = _int(*map, top, "expiresAtMs", 1, autowire::kMaxSafeInt);
  // Equal times are refused, and a span of exactly 24 hours is accepted. Both values are already
  // known to be positive and bounded, so the subtraction cannot overflow.
  if (plan.expiresAtMs <= plan.issuedAtMs || plan.expiresAtMs - plan.issuedAtMs > kMaxPlanSpanMs)
    _fail("invalid", "expiresAtMs");
  plan.directoryRev = _match(*map, top, "directoryRev", autowire::isRevision);
  plan.minEngineBuild = _int(*map, top, "minEngineBuild", 0, autowire::kMaxSafeInt);
  plan.deadlineMs = _int(*map, top, "deadlineMs", 1, kMaxPlanSpanMs);
  const value* uncalibrated = json::get(*map, "uncalibrated");
  // The key may be left out, but a present value that is not a boolean is an error rather than
  // false.
  if (uncalibrated && !uncalibrated->is_bool()) _fail("invalid", "uncalibrated");
  const array* stages = _required(*map, top, "stages").if_array();
  if (!stages || stages->empty() || stages->size() > kMaxStages) _fail("invalid", "stages");
  for (std::size_t i = 0; i < stages->size(); ++i) {
    std::string p = indexed("stages", i);
    AutoStageV1 stage = parseStage((*stages)[i], p);
    // Tested before the lane order, so a stage that repeats both id and lane is reported as
    // "duplicate_stage".
    for (const auto& earlier : plan.stages)
      if (earlier.stageId == stage.stageId) _fail("duplicate_stage", p + ".stageId");
    // Comparing with the last stage is enough because the accepted ones already ascend. Lanes may
    // be skipped, as in tcp.primary then cdn.wss, but a repeated or earlier lane is refused.
    if (!plan.stages.empty() && plan.stages.back().lane >= stage.lane) _fail("stage_order", p + ".lane");
    plan.stages.push_back(std::move(stage));
  }
  plan.uncalibrated = json::isTrue(uncalibrated);
  // Needs all stages parsed. Budgets of 20000 and 30000 ms call for a deadline of at least 50000;
  // an equal deadline passes.
  if (plan.deadlineMs < plan.budgetTotalMs()) _fail("invalid", "deadlineMs");
  return plan;
}

boost::json::object AutoPlanV1::toMap() const {
  object m;
  m["schemaVersion"] = 1;
  m["policyRevision"] = policyRevision;
  m["planId"] = planId;
  m["issuedAtMs"] = issuedAtMs;
  m["expiresAtMs"] = expiresAtMs;
  m["directoryRev"] = directoryRev;
  m["minEngineBuild"] = minEngineBuild;
  m["deadlineMs"] = deadlineMs;
  // Left out when false, which fromMap treats as the same plan.
  if (uncalibrated) m["uncalibrated"] = true;
  array list;
  for (const auto& s : stages) list.push_back(s.toMap());
  m["stages"] = std::move(list);
  return m;
}

// Puts a plan built or changed in code through the same checks as received JSON. It returns a
// fresh copy or throws AutoPlanFormatException; this object stays unchanged.
AutoPlanV1 AutoPlanV1::validate() const { return fromMap(toMap()); }

std::int64_t AutoPlanV1::budgetTotalMs() const noexcept {
  std::int64_t total = 0;
  for (const auto& s : stages) total += s.budgetMs;
  return total;
}

// The tolerance widens the window at both ends, and the upper end is exclusive. Issued at 1000,
// expiring at 5000 with tolerance 100, the plan is stale at 899, current from 900 to 5099 and
// stale again at 5100.
bool AutoPlanV1::isStaleAt(std::int64_t nowMs, std::int64_t toleranceMs) const noexcept {
  return nowMs < issuedAtMs - toleranceMs || nowMs >= expiresAtMs + toleranceMs;
}

// Returns copies in plan order, so changing them does not touch the plan. The result is empty if
// the plan has no TCP lane.
std::vector<AutoStageV1> AutoPlanV1::tcpStages() const {
  std::vector<AutoStageV1> out;
  for (const auto& s : stages)
    if (s.lane == AutoLane::tcpPrimary || s.lane == AutoLane::tcpOtherPorts) out.push_back(s);
  return out;
}

std::size_t AutoPlanV1::hash() const noexcept {
  std::size_t h = hashOf(policyRevision);
  for (std::size_t v : {hashOf(planId), hashOf(issuedAtMs), hashOf(expiresAtMs), hashOf(directoryRev),
                        hashOf(minEngineBuild), hashOf(deadlineMs), hashOf(uncalibrated), hashOf(stages)})
    h = hashMix(h, v);
  return h;
}

// Lanes are joined in stage order, for example "tcp.primary > cdn.wss".
std::string AutoPlanV1::toString() const {
  std::string lanes;
  for (std::size_t i = 0; i < stages.size(); ++i)
    lanes += (i ? " > " : "") + std::string(wireName(stages[i].lane));
  return "AutoPlanV1(" + planId + ", policy " + std::to_string(policyRevision) + ", " + lanes + ")";
}

}  // namespace qb

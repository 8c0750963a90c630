/*
 * Reads and writes the settings a tunnel session ended up with, along with the list of deviations
 * from the request. Parsing is lenient field by field: one that does not pass its range or name
 * table stays empty while the others survive. Empty fields keep "not reported" apart from false,
 * zero or an empty list, and the map, text and hash forms preserve that difference for the
 * deviations.
 */
#include "qb_core/auto/effective_profile.hpp"

#include <functional>

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/plain_notation.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using json::get;

// A value that is not an array gives an absent list, while an array without a readable entry gives
// a present but empty one.
std::optional<std::vector<EffectiveDeviation>> readDeviations(const boost::json::value* v) {
  const auto* list = json::readArray(v);
  if (!list) return std::nullopt;
  std::vector<EffectiveDeviation> out;
  std::size_t examined = 0;
  for (const auto& e : *list) {
    // Counts entries looked at, not entries kept, so malformed ones use up the limit and bound the
    // work. With 20 entries the loop stops at the 17th; if the first 16 are unreadable, the result
    // is empty.
    if (examined++ == EffectiveTunnelProfile::kMaxDeviationsRead) break;
    const auto* m = e.if_object();
    if (!m) continue;
    auto field = autowire::wireText(get(*m, "field"), 64);
    if (!field) continue;
    // An unknown reason does not drop the entry: the field name still tells what differs, and the
    // reason stays empty.
    out.push_back(
        {std::move(*field), autowire::wireEnum<DeviationReason>(get(*m, "reason"), kDeviationReasonNames)});
  }
  return out;
}

}  // namespace

std::string_view name(DeviationReason reason) noexcept {
  return kDeviationReasonNames[static_cast<int>(reason)];
}
std::string toString(DeviationReason reason) { return "DeviationReason." + std::string(name(reason)); }

std::string_view name(EffectiveDataPath path) noexcept {
  return kEffectiveDataPathNames[static_cast<int>(path)];
}
std::string toString(EffectiveDataPath path) { return "EffectiveDataPath." + std::string(name(path)); }

boost::json::object EffectiveDeviation::toMap() const {
  boost::json::object m;
  m["field"] = field;
  if (reason) m["reason"] = name(*reason);
  return m;
}

std::string EffectiveDeviation::toString() const {
  return field + ": " + std::string(reason ? name(*reason) : "unknown");
}

std::size_t EffectiveDeviation::hash() const noexcept {
  return hashMix(std::hash<std::string>{}(field), hashOf(reason));
}

// A map without a single readable field still yields a profile, with all fields empty; just a
// non-map gives nullopt.
std::optional<EffectiveTunnelProfile> EffectiveTunnelProfile::fromMap(const boost::json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  EffectiveTunnelProfile p;
  p.grantedConnections = autowire::wireInt(get(*m, "grantedConnections"), 1, 32);
  // Zero is allowed here but not for granted connections, so a session with no connection up can
  // still be reported.
  p.liveConnections = autowire::wireInt(get(*m, "liveConnections"), 0, 32);
  p.halfActive = json::readBool(get(*m, "halfActive"));
  p.qosSent = json::readBool(get(*m, "qosSent"));
  p.udpAccelRequested = json::readBool(get(*m, "udpAccelRequested"));
  p.udpActive = json::readBool(get(*m, "udpActive"));
  p.dataPath = autowire::wireEnum<EffectiveDataPath>(get(*m, "dataPath"), kEffectiveDataPathNames);
  p.mtuApplied = autowire::wireInt(get(*m, "mtuApplied"), 500, 1500);
  p.deviations = readDeviations(get(*m, "deviations"));
  return p;
}

boost::json::object EffectiveTunnelProfile::toMap() const {
  boost::json::object m;
  json::putIf(m, "grantedConnections", grantedConnections);
  json::putIf(m, "liveConnections", liveConnections);
  json::putIf(m, "halfActive", halfActive);
  json::putIf(m, "qosSent", qosSent);
  json::putIf(m, "udpAccelRequested", udpAccelRequested);
  json::putIf(m, "udpActive", udpActive);
  if (dataPath) m["dataPath"] = name(*dataPath);
  json::putIf(m, "mtuApplied", mtuApplied);
  // An empty list is written as an empty array, so the reader can tell "no deviations" from "not
  // reported".
  if (deviations) {
    boost::json::array list;
    for (const auto& d : *deviations) list.push_back(d.toMap());
    m["deviations"] = std::move(list);
  }
  return m;
}

std::string EffectiveTunnelProfile::toString() const {
  std::string out = "EffectiveTunnelProfile(";
  json::plainNotation(out, toMap());
  return out + ")";
}

std::size_t EffectiveTunnelProfile::hash() const noexcept {
  std::size_t h = hashOf(grantedConnections);
  h = hashMix(h, hashOf(liveConnections));
  h = hashMix(h, hashOf(halfActive));
  h = hashMix(h, hashOf(qosSent));
  h = hashMix(h, hashOf(udpAccelRequested));
  h = hashMix(h, hashOf(udpActive));
  h = hashMix(h, hashOf(dataPath));
  h = hashMix(h, hashOf(mtuApplied));
  // An absent list starts from a fixed non-zero seed and an empty one from 0, because equality
  // treats the two as different.
  std::size_t list = deviations ? deviations->size() : 0x2545f491;
  if (deviations)
    for (const auto& d : *deviations) list = hashMix(list, d.hash());
  return hashMix(h, list);
}

}  // namespace qb

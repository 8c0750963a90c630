/*
 * Converts probe outcomes and answers between their enum or struct form and JSON. An answer may
 * arrive as a bare outcome or as an object with details, and both end up as the same ProbeAnswer.
 * An outcome that cannot be read yields no answer, while a detail of the wrong type throws.
 */
#include "qb_core/mtu/probe_outcome.hpp"

#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {
namespace {

std::optional<std::string> optionalText(const boost::json::object& map, std::string_view key) {
  const auto* v = json::get(map, key);
  // Absent and null both mean no text; a number or other non-string value throws instead of being
  // dropped.
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw ProbeAnswerFormatError("ProbeAnswer: \"" + std::string(key) + "\" is not a text");
  return std::string(v->get_string());
}

}  // namespace

std::string_view wireName(MtuProbeOutcome outcome) noexcept {
  return kMtuProbeOutcomeWireNames[static_cast<int>(outcome)];
}

std::string toString(MtuProbeOutcome outcome) {
  static constexpr std::string_view kNames[] = {"ok", "tooBigLocal", "tooBigPath", "unsupported"};
  return "MtuProbeOutcome." + std::string(kNames[static_cast<int>(outcome)]);
}

std::optional<MtuProbeOutcome> parseMtuProbeOutcome(const boost::json::value& value) {
  // A bare boolean cannot tell where a packet was refused, so false is taken as too big for the
  // path.
  if (value.is_bool()) return value.get_bool() ? MtuProbeOutcome::ok : MtuProbeOutcome::tooBigPath;
  return json::readEnum<MtuProbeOutcome>(&value, kMtuProbeOutcomeWireNames);
}

std::optional<ProbeAnswer> ProbeAnswer::parse(const boost::json::value& value) {
  const auto* map = json::readObject(&value);
  if (!map) {
    auto outcome = parseMtuProbeOutcome(value);
    if (!outcome) return std::nullopt;
    return ProbeAnswer{*outcome, std::nullopt, false, std::nullopt};
  }
  const auto* rawOutcome = json::get(*map, "outcome");
  auto outcome = rawOutcome ? parseMtuProbeOutcome(*rawOutcome) : std::nullopt;
  // The outcome is settled before the other fields are read: an object without a readable one
  // gives no answer even if its carrier is malformed, whereas a valid outcome with a numeric
  // carrier throws.
  if (!outcome) return std::nullopt;
  ProbeAnswer answer;
  answer.outcome = *outcome;
  answer.carrier = optionalText(*map, "carrier");
  answer.outerDf = json::isTrue(json::get(*map, "outerDf"));
  answer.reason = optionalText(*map, "reason");
  return answer;
}

boost::json::object ProbeAnswer::toMap() const {
  boost::json::object map;
  map["outcome"] = wireName(outcome);
  map["outerDf"] = outerDf;
  json::putIf(map, "reason", reason);
  return map;
}

}  // namespace qb

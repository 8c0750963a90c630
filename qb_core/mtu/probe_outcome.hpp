#pragma once

// What one path probe of the MTU found, as the engines answer it and as the
// helper sends it over its socket.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb {

enum class MtuProbeOutcome { ok, tooBigLocal, tooBigPath, unsupported };
inline constexpr std::string_view kMtuProbeOutcomeWireNames[] = {"ok", "too_big_local", "too_big_path",
                                                                 "unsupported"};

// "too_big_path"
std::string_view wireName(MtuProbeOutcome outcome) noexcept;
// "MtuProbeOutcome.tooBigPath"
std::string toString(MtuProbeOutcome outcome);

// The boolean true gives ok, false tooBigPath, a text the outcome of that wire
// name; anything else gives none.
std::optional<MtuProbeOutcome> parseMtuProbeOutcome(const boost::json::value& value);

// A prober that cannot probe at all: the measurement tries its next prober.
class MtuProbeUnsupported : public std::runtime_error {
 public:
  explicit MtuProbeUnsupported(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
  // "MtuProbeUnsupported(<message>)"
  std::string toString() const { return "MtuProbeUnsupported(" + message() + ")"; }
};

// A "carrier" or "reason" of a probe answer that is neither text nor absent.
class ProbeAnswerFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ProbeAnswer {
  MtuProbeOutcome outcome = MtuProbeOutcome::unsupported;
  std::optional<std::string> carrier;
  bool outerDf = false;
  std::optional<std::string> reason;

  // A map gives its "outcome" (none without one), "carrier" and "reason"
  // (texts; null or missing is absent, another type throws
  // ProbeAnswerFormatError) and "outerDf" (only the boolean true); any other
  // value gives the outcome it parses to, with outerDf false, or none.
  static std::optional<ProbeAnswer> parse(const boost::json::value& value);
  // {"outcome", "outerDf", "reason" when there is one}
  boost::json::object toMap() const;

  friend bool operator==(const ProbeAnswer&, const ProbeAnswer&) = default;
};

}  // namespace qb

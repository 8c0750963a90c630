#pragma once

// A speed experiment whose witnesses wait for the journal entry of its
// session. The Automatic learning keeps these, so the record sits below both
// the experiment that makes it and the learning that stores it.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qb_core/optimizer/optimizer_input.hpp"
#include "qb_core/optimizer/qualified_observation.hpp"

namespace qb {

struct PendingExperiment {
  std::string sessionId;
  std::string planId;
  std::string contextKey;
  AutoExperimentPurpose purpose = AutoExperimentPurpose::baseline;
  std::optional<ThroughputWitness> download;
  std::optional<ThroughputWitness> upload;
  std::optional<std::string> capRevisionAtConnect;
  std::int64_t atMs = 0;
  bool userStarted = false;

  boost::json::object toMap() const;
  static std::optional<PendingExperiment> tryParse(const boost::json::value& v);
  // Both witnesses clean enough to be evidence.
  bool usable() const;
  // "PendingExperiment(e1:4, challenger)"
  std::string toString() const;
  std::size_t hash() const;
  friend bool operator==(const PendingExperiment& a, const PendingExperiment& b);
};

}  // namespace qb

template <>
struct std::hash<qb::PendingExperiment> {
  std::size_t operator()(const qb::PendingExperiment& v) const { return v.hash(); }
};

#pragma once

// What tests and the evidence fuzzer drive of an evidence row beyond what
// its clients may: the stored form and the evidence store's merge steps.
// Production code reaches none of this; the row names the view its friend.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>

#include "qb_core/optimizer/qualified_observation.hpp"

namespace qb::testing {

struct QualifiedObservationTestView {
  static boost::json::object toMap(const QualifiedObservation& row) { return row._toMap(); }
  static std::optional<QualifiedObservation> fromMap(const boost::json::value& v) {
    return QualifiedObservation::_fromMap(v);
  }
  static bool sameProfile(const QualifiedObservation& row, const QualifiedObservation& other) {
    return row._sameProfile(other);
  }
  static QualifiedObservation withTransfersOf(const QualifiedObservation& row,
                                              const QualifiedObservation& other) {
    return row._withTransfersOf(other);
  }
  static QualifiedObservation withCpuClass(const QualifiedObservation& row, CpuCapacityClass cls) {
    return row._withCpuClass(cls);
  }
};

}  // namespace qb::testing

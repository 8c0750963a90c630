#pragma once

// What tests and benches drive of an evidence store beyond what its clients
// may: the append step its reader applies row by row, to fill a store row
// by row. Production code reaches none of this; the store names the view its
// friend.

#include <cstdint>

#include "qb_core/optimizer/evidence_store.hpp"

namespace qb::testing {

struct AutoEvidenceStoreTestView {
  static EvidenceAppend append(const AutoEvidenceStore& store, const QualifiedObservation& row,
                               std::int64_t nowMs) {
    return store._append(row, nowMs);
  }
};

}  // namespace qb::testing

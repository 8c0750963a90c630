#pragma once

// What tests and the ledger fuzzer build of an experiment ledger beyond what
// its clients may: the stand-in for a damaged stored ledger, to compare a
// read with. Production code reaches none of this; the ledger names the
// view its friend.

#include "qb_core/optimizer/experiment_ledger.hpp"

namespace qb::testing {

struct ExperimentLedgerTestView {
  static ExperimentLedger damagedReplacement(const LedgerClock& clock) {
    return ExperimentLedger::_damagedReplacement(clock);
  }
};

}  // namespace qb::testing

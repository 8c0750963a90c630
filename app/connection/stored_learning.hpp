#pragma once

// The Automatic learning and the experiment ledger as the app stores them:
// the core record and ledger over the core's store templates.

#include "qb_core/optimizer/auto_learning.hpp"
#include "qb_core/optimizer/experiment_ledger.hpp"
#include "qb_core/settings/auto_learning_store.hpp"
#include "qb_core/settings/auto_ledger_store.hpp"

namespace qb::app {

using qb::AutoIncumbentState;
using qb::AutoLearning;
using AutoLearningStore = AutoLearningStoreOf<AutoLearning>;
using AutoLedgerStore = AutoLedgerStoreOf<ExperimentLedger, LedgerClock>;

}  // namespace qb::app

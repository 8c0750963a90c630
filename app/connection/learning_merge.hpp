#pragma once

// Folding one change of the Automatic learning into what is stored by the
// time the change is done, and the key rewrites of the learning.
//
// A change is computed on a snapshot (`base`) and gives `updated`; other steps
// may have stored something else (`current`) meanwhile. The merge keeps
// whatever `current` holds unless the change touched the same key, so
// nothing stored by another step is lost to a late write.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "qb_core/optimizer/auto_learning.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"

namespace qb::app {

// The three-way merge; another account's change is dropped (or, with
// `replaceOtherAccount`, stored as it is).
AutoLearning mergeLearning(const AutoLearning& base, const AutoLearning& current, const AutoLearning& updated,
                           std::int64_t nowMs, bool replaceOtherAccount);

// What to store: the merge, then the CPU class adopted when one is known.
AutoLearning settleLearning(const AutoLearning& base, const AutoLearning& current,
                            std::optional<CpuCapacityClass> cpuClass, const AutoLearning& updated,
                            std::int64_t nowMs, bool replaceOtherAccount = false);

// Contexts of unknown CPU class, and the keys that name it, moved to `cls`.
AutoLearning adoptCpuClass(const AutoLearning& learning, CpuCapacityClass cls);

// The general key rewrite. Each mapper answers none for "unchanged".
struct LearningKeyRewrite {
  std::function<std::optional<EvidenceContext>(const EvidenceContext&)> context;
  std::function<AutoEvidenceStore(const AutoEvidenceStore&)> evidence;
  std::function<std::optional<std::string>(std::string_view)> key;
};
// With `peers`, entries met under one key are the same context seen by its
// other routes: the newer record and the later rate hint win.
AutoLearning adoptKeys(const AutoLearning& learning, const LearningKeyRewrite& rewrite, bool peers = false);

// Keys, contexts and evidence of route digest `from` moved to `to`.
LearningKeyRewrite routeDigestRewrite(std::string from, std::string to);
// What the learning holds under the context's twin route digests (the same
// server reached by its name and by its address) moved to its own digest.
AutoLearning adoptTwinRoutes(const AutoLearning& learning, const EvidenceContext& context);

namespace learning_merge_detail {

// Two records met under one key: the kept one's history, the other's
// retirements or UDP state only where the kept one has none.
AutoIncumbentRecord mergeRecords(const AutoIncumbentRecord& kept, const AutoIncumbentRecord& other);
// Two records of the same context: the newer one (larger `sinceMs`, the
// first on a tie) with both records' retirements united.
AutoIncumbentRecord mergePeerRecords(const AutoIncumbentRecord& first, const AutoIncumbentRecord& second);
// Equal rows give equal texts, different rows different ones.
std::string rowSignature(const QualifiedObservation& row);

}  // namespace learning_merge_detail

}  // namespace qb::app

#include "helper/engine/plan/plan_journal.hpp"

namespace qb::helper {

AutoJournalPage PlanJournal::read(const std::string& hostEpoch, const AutoJournalRead&,
                                  const std::optional<std::string>&, bool) const {
  AutoJournalPage page;
  page.hostEpoch = hostEpoch;
  return page;
}

}  // namespace qb::helper

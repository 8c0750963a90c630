#include "helper/engine/plan/plan_journal.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qb::helper {

namespace {

// The entries after the cursor: after the reader's last entry when it is
// still visible; else everything of other epochs (a reader of an earlier
// run of the service starts over) and what is newer in its own epoch (its
// entry was dropped by the cap).
std::vector<const AutoObservation*> journalAfter(const std::vector<const AutoObservation*>& visible,
                                                 const std::optional<AutoJournalCursor>& cursor) {
  if (!cursor) return visible;
  auto named = std::find_if(visible.begin(), visible.end(), [&](const AutoObservation* o) {
    return o->hostEpoch == cursor->hostEpoch && o->seq == cursor->seq;
  });
  if (named != visible.end()) return {std::next(named), visible.end()};
  std::vector<const AutoObservation*> out;
  for (const AutoObservation* o : visible)
    if (o->hostEpoch != cursor->hostEpoch || o->seq > cursor->seq) out.push_back(o);
  return out;
}

}  // namespace

AutoJournalPage PlanJournal::read(const std::string& hostEpoch, const AutoJournalRead& read,
                                  const std::optional<std::string>& readerOwner, bool seesAll) const {
  // Entries without an owner (root's plans, an unidentified peer's) are
  // for root readers only; so is everything when the reader has no identity.
  std::vector<const AutoObservation*> visible;
  for (const Entry& e : _entries)
    if (seesAll || (e.owner && readerOwner && *e.owner == *readerOwner)) visible.push_back(&e.observation);

  const std::vector<const AutoObservation*> after = journalAfter(visible, read.cursor);
  // Limits outside 1..100 cannot come from the reader; a page still never
  // holds more than the journal's cap.
  const auto limit =
      static_cast<std::size_t>(std::clamp<std::int64_t>(read.limit, 1, AutoJournalRead::kMaxLimit));
  AutoJournalPage page;
  page.hostEpoch = hostEpoch;
  const std::size_t n = std::min(limit, after.size());
  page.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) page.entries.push_back(*after[i]);
  page.more = after.size() > n;
  return page;
}

}  // namespace qb::helper

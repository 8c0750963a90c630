// The plan path's journal read: the account's learning folded with the
// host's journal, stored by the three-way merge unless a reset came first.

#include <cstdint>
#include <functional>

#include "app/connection/journal_ingest.hpp"
#include "app/connection/learning_merge.hpp"
#include "app/connection/plan_choices.hpp"
#include "app/connection/plan_path.hpp"

namespace qb::app {

namespace {

std::int64_t epochMs(MillisTime t) { return static_cast<std::int64_t>(t.time_since_epoch().count()); }

}  // namespace

boost::asio::awaitable<void> PlanPath::ingestJournalFor(std::optional<std::string> accountScope) {
  const std::shared_ptr<AutoHostLink> link = _ctx.deps.hostLink;
  const std::shared_ptr<AutoLearningStore> store = _ctx.deps.learning;
  if (!link || !accountScope || !store) co_return;
  const auto life = _ctx.life.view();
  const std::uint64_t since = AutoLearningStore::resetGeneration;
  const AutoLearning base = AutoLearning::forAccount(store->load(), *accountScope);
  const bool udpCandidate = _ctx.deps.tuning.autoUdpAccelCandidate || _ctx.deps.tuning.autoUdpStartsOn;
  JournalReader read = [link](std::optional<AutoJournalCursor> cursor) {
    return link->journal(std::move(cursor), AutoHostLink::kJournalPageLimit);
  };
  // Named, not a temporary of the co_await expression: the compiler mishandles
  // the lifetime of non-trivial temporaries there.
  std::function<void(const std::string&)> log = [this, life](const std::string& line) {
    if (life.alive()) _log(line);
  };
  const AutoLearning updated = co_await ingestJournal(read, base, epochMs(_now()), udpCandidate, log);
  if (!life.alive()) co_return;
  const auto cpuClass = cpuClassNamed(store->lastCpuClass());
  const std::int64_t nowMs = epochMs(_now());
  store->update([&](AutoLearning stored) { return settleLearning(base, stored, cpuClass, updated, nowMs); },
                since);
}

}  // namespace qb::app

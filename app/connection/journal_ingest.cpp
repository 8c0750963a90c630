// The journal ingest: expiry of old experiments, at most five pages, and the
// fold of each observation.

#include "app/connection/journal_ingest.hpp"

#include "qb_core/experiment/experiment_lifecycle.hpp"

namespace qb::app {

namespace {

// Lanes of their own context key; any other (or none) counts as the primary.
AutoLane contextLaneOf(const AutoObservation& o) {
  if (!o.lane) return AutoLane::tcpPrimary;
  switch (*o.lane) {
    case AutoLane::restrictedRudp:
    case AutoLane::restrictedDns:
    case AutoLane::restrictedIcmp:
      return *o.lane;
    default:
      return AutoLane::tcpPrimary;
  }
}

// Works on the ingest's own learning and log through references, so it must not outlive the
// coroutine frame that holds them; one is made per page and used without a suspension in between.
struct IngestFold {
  AutoLearning& learning;
  std::int64_t nowMs;
  bool udpCandidate;
  const std::function<void(const std::string&)>& log;

  // Adds the session's outcome to a copy of the record for this context and lane, and stores the
  // copy only when it differs; without an outcome the record stays as it is.
  void noteUdp(const AutoObservation& o, const EvidenceContext& context, const std::string& sessionKey) {
    const AutoLane lane = contextLaneOf(o);
    const std::string key = autoLaneContextKey(context, lane);
    const AutoUdpStability* stored = learning.udpStability.find(key);
    const AutoUdpStability before = stored ? *stored : AutoUdpStability{};
    const auto outcome = AutoUdpStability::outcomeOf(o, lane);
    if (!outcome) return;
    AutoUdpStability after = before.with(sessionKey, *outcome);
    if (after == before) return;
    learning.udpStability.put(key, std::move(after), AutoLearning::kMaxUdpStability);
  }

  // An observation whose plan has no stored context, or whose account scope differs from that
  // context's, is dropped whole: it adds no row and settles no pending experiment.
  void fold(const AutoObservation& o) {
    const EvidenceContext* context = o.planId ? learning.planContexts.find(*o.planId) : nullptr;
    if (!context || o.accountScope != context->accountScope) return;
    // The session's key is its intent's, not the entry's journal position.
    const std::optional<std::string> sessionKey =
        o.intent ? std::optional<std::string>(evidenceSessionId(*o.intent)) : std::nullopt;
    const PendingExperiment* found = sessionKey ? learning.pending.find(*sessionKey) : nullptr;
    const std::optional<PendingExperiment> pending = found ? std::optional(*found) : std::nullopt;
    const SettledExperiment settled = settleExperiment(pending, o, *context);
    // A pending experiment is found only through a session key, so the key can be dereferenced
    // here. This step only logs; a settled row is still added below.
    if (pending && pending->usable() && !settled.fromExperiment && log) {
      log("experiment: result of " + *sessionKey + " not attached to its session entry (" +
          std::string(settled.rejection ? name(*settled.rejection) : "unknown") + ")");
    }
    if (settled.row) learning.evidence = learning.evidence.appended(*settled.row, nowMs);
    if (sessionKey && udpCandidate) noteUdp(o, *context, *sessionKey);
    // An errored observation or one without the profile run leaves the
    // experiment waiting for a later entry (or its expiry).
    if (pending && !o.errorCode && o.effective) learning.pending = learning.pending.without(*sessionKey);
  }
};

AutoLearning withoutExpired(AutoLearning learning, std::int64_t nowMs) {
  AutoKeyed<PendingExperiment> kept;
  for (const auto& [key, p] : learning.pending) {
    // The limit is 72 hours with its edge kept: at nowMs 300,000,000 the cutoff is 40,800,000, so
    // an experiment taken at that very millisecond stays and one taken at 40,799,999 goes.
    if (p.atMs >= nowMs - JournalIngestLimits::kPendingTtlMs) kept.put(key, p, AutoLearning::kMaxPending);
  }
  learning.pending = std::move(kept);
  return learning;
}

}  // namespace

boost::asio::awaitable<AutoLearning> ingestJournal(JournalReader read, AutoLearning learning,
                                                   std::int64_t nowMs, bool udpCandidate,
                                                   std::function<void(const std::string&)> log) {
  // Expiry comes before the first read, so an expired experiment cannot be settled by an entry
  // read now, and it happens even when no page can be read.
  learning = withoutExpired(std::move(learning), nowMs);
  for (std::size_t page = 0; page < JournalIngestLimits::kMaxPages; ++page) {
    std::optional<AutoJournalPage> got;
    try {
      got = co_await read(learning.cursor);
    } catch (const std::exception&) {
      got.reset();
    }
    if (!got || got->entries.empty()) break;
    IngestFold fold{learning, nowMs, udpCandidate, log};
    for (const auto& o : got->entries) fold.fold(o);
    // Moved only after the whole page is folded, dropped entries included, and before the
    // last-page check; when the page limit ends the loop, the next ingest can go on from here.
    learning.cursor = AutoJournalCursor{got->entries.back().hostEpoch, got->entries.back().seq};
    if (!got->more) break;
  }
  co_return learning;
}

}  // namespace qb::app

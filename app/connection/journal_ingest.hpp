#pragma once

// Folding the helper's observation journal into the Automatic learning:
// observations become evidence rows, pending experiments are settled by the
// journal entry of their session, and each context's UDP acceleration
// outcomes are noted. The read position travels in the learning's cursor,
// so an ingest cut short is read again the next time.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qb_core/auto/auto_observation.hpp"
#include "qb_core/optimizer/auto_learning.hpp"

namespace qb::app {

// The next page after the cursor, or none when the journal cannot be read.
using JournalReader =
    std::function<boost::asio::awaitable<std::optional<AutoJournalPage>>(std::optional<AutoJournalCursor>)>;

struct JournalIngestLimits {
  // A pending experiment expires this long after it was taken.
  static constexpr std::int64_t kPendingTtlMs = 259'200'000;
  static constexpr std::size_t kMaxPages = 5;
};

// The learning with the journal folded in; never fails (a page that cannot
// be read ends the ingest with what was read).
boost::asio::awaitable<AutoLearning> ingestJournal(JournalReader read, AutoLearning learning,
                                                   std::int64_t nowMs, bool udpCandidate,
                                                   std::function<void(const std::string&)> log = {});

}  // namespace qb::app

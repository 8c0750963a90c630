#pragma once

// The observation journal: what the plan runs saw, oldest first, at most
// 100 entries, each with the client it belongs to. Lives as long as the
// engine; sequence numbers are never reused within one host epoch.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "qb_core/auto/auto_observation.hpp"

namespace qb::helper {

class PlanJournal {
 public:
  static constexpr std::size_t kCap = 100;

  struct Entry {
    AutoObservation observation;
    // None for plans of a root client or an unidentified peer.
    std::optional<std::string> owner;
  };

  // The next sequence number, for the observation about to be added.
  std::int64_t nextSeq() noexcept { return ++_seq; }
  // Appends; drops the oldest entries beyond the cap.
  void add(AutoObservation observation, std::optional<std::string> owner) {
    _entries.push_back(Entry{std::move(observation), std::move(owner)});
    while (_entries.size() > kCap) _entries.pop_front();
  }
  const std::deque<Entry>& entries() const noexcept { return _entries; }

  // One page for a reader: every entry when it sees all, else only its own.
  AutoJournalPage read(const std::string& hostEpoch, const AutoJournalRead& read,
                       const std::optional<std::string>& readerOwner, bool seesAll) const;

 private:
  std::int64_t _seq = 0;
  std::deque<Entry> _entries;
};

}  // namespace qb::helper

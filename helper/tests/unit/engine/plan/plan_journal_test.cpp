/*
 * Reads pages from a PlanJournal and compares their sequence numbers and `more` flag with tables
 * of expected pages. Each test fills its journals through addJournalEntries, turns JSON text into
 * read parameters with AutoJournalRead::fromMap, and calls read with an owner and a root flag. The
 * first test reads as root, so only the limit, the cursor and the cap shape a page; the second
 * varies the reader over one journal of mixed owners. The journals are not changed after filling,
 * so the rows of a table do not depend on each other.
 */
#include "helper/engine/plan/plan_journal.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <functional>
#include <string>
#include <vector>

namespace qb::helper {
namespace {

namespace bj = boost::json;

const std::string kEpoch = "e1";

// Adds `n` observations of this epoch, each owned as `ownerOf(seq)` says.
void addJournalEntries(PlanJournal& journal, int n,
                       const std::function<std::optional<std::string>(std::int64_t)>& ownerOf) {
  for (int i = 0; i < n; ++i) {
    AutoObservation o;
    o.hostEpoch = kEpoch;
    // The number comes from the journal, and the owner is chosen from that same number, so a table
    // row can tell who owns an entry from its seq alone.
    o.seq = journal.nextSeq();
    o.lane = AutoLane::tcpPrimary;
    journal.add(o, ownerOf(o.seq));
  }
}

std::vector<std::int64_t> seqsOf(const AutoJournalPage& page) {
  std::vector<std::int64_t> out;
  for (const auto& o : page.entries) out.push_back(o.seq);
  return out;
}

std::vector<std::int64_t> seqRange(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

AutoJournalPage rootRead(const PlanJournal& journal, const char* params) {
  // Root with no owner: no entry is filtered out by ownership here. The text must be valid JSON,
  // as parse throws otherwise; "null" is valid and stands for a read without parameters.
  return journal.read(kEpoch, AutoJournalRead::fromMap(bj::parse(params)), std::nullopt, true);
}

TEST(PlanJournalRead, PagesFollowTheLimitAndTheCursor) {
  auto noOwner = [](std::int64_t) { return std::optional<std::string>(); };
  PlanJournal some;  // seq 1..25
  addJournalEntries(some, 25, noOwner);
  PlanJournal full;  // 130 added, the cap keeps 31..130
  addJournalEntries(full, 130, noOwner);

  struct Case {
    std::string name;
    // A reference, so both journals must be declared before the table and outlive it.
    const PlanJournal& journal;
    const char* params;
    std::vector<std::int64_t> seqs;
    bool more;
  };
  // A cursor names the last entry already read, and the page starts after it. In the dropped-entry
  // row seq 20 is gone and so are 21 to 30, so 50 entries from 31 give 31..80, and `more` is true
  // because 81..130 remain. A cursor with another epoch or an unreadable one is ignored, whatever
  // its seq says.
  const std::vector<Case> cases = {
      {"no parameters", some, "null", seqRange(1, 25), false},
      {"no parameters on a full journal", full, "{}", seqRange(31, 130), false},
      {"limit 10 of 25: the oldest", some, R"({"limit":10})", seqRange(1, 10), true},
      {"limit 25 of 25", some, R"({"limit":25})", seqRange(1, 25), false},
      {"limit 0 means 100", full, R"({"limit":0})", seqRange(31, 130), false},
      {"limit 101 means 100", full, R"({"limit":101})", seqRange(31, 130), false},
      {"limit 2.5 means 100", full, R"({"limit":2.5})", seqRange(31, 130), false},
      {"limit 1", full, R"({"limit":1})", {31}, true},
      {"after a cursor", some, R"({"cursor":{"hostEpoch":"e1","seq":10},"limit":10})", seqRange(11, 20),
       true},
      {"a cursor at the newest entry", some, R"({"cursor":{"hostEpoch":"e1","seq":25}})", {}, false},
      {"a cursor past the newest entry", some, R"({"cursor":{"hostEpoch":"e1","seq":999}})", {}, false},
      {"a cursor of an earlier run of the service", some, R"({"cursor":{"hostEpoch":"e0","seq":3}})",
       seqRange(1, 25), false},
      {"a cursor whose entry the cap dropped", full, R"({"cursor":{"hostEpoch":"e1","seq":20},"limit":50})",
       seqRange(31, 80), true},
      {"an unreadable cursor starts at the oldest", some, R"({"cursor":{"hostEpoch":"e.1","seq":20}})",
       seqRange(1, 25), false},
  };
  for (const Case& c : cases) {
    const AutoJournalPage page = rootRead(c.journal, c.params);
    EXPECT_EQ(page.hostEpoch, kEpoch) << c.name;
    EXPECT_EQ(seqsOf(page), c.seqs) << c.name;
    EXPECT_EQ(page.more, c.more) << c.name;
  }
}

TEST(PlanJournalRead, ReadersSeeOnlyWhatIsTheirs) {
  // seq 1, 4, 7, ... uid:1000; 2, 5, ... uid:1001; 3, 6, ... a root plan.
  PlanJournal journal;
  addJournalEntries(journal, 30, [](std::int64_t seq) -> std::optional<std::string> {
    if (seq % 3 == 1) return "uid:1000";
    if (seq % 3 == 2) return "uid:1001";
    return std::nullopt;
  });
  auto every = [](int from) {
    std::vector<std::int64_t> out;
    // Owners repeat every three numbers, so every(1) is 1, 4, ... 28 and every(2) is 2, 5, ... 29.
    for (int s = from; s <= 30; s += 3) out.push_back(s);
    return out;
  };

  struct Case {
    std::string name;
    std::optional<std::string> owner;
    bool root;
    const char* params;
    std::vector<std::int64_t> seqs;
    bool more;
  };
  // Ownership is applied before the limit: limit 3 for uid:1000 gives 1, 4, 7 and not just the one
  // visible entry among 1..3. A cursor is only a position, so seq 24, which has no owner, still
  // leads uid:1000 on to 25. A missing owner without root must not match the entries that have no
  // owner either.
  const std::vector<Case> cases = {
      {"root sees every client's entries", std::nullopt, true, "{}", seqRange(1, 30), false},
      {"a client sees only its own", "uid:1000", false, "{}", every(1), false},
      {"another client", "uid:1001", false, "{}", every(2), false},
      {"an unidentified peer sees nothing", std::nullopt, false, "{}", {}, false},
      {"a client without entries", "uid:1002", false, "{}", {}, false},
      {"the limit counts visible entries", "uid:1000", false, R"({"limit":3})", {1, 4, 7}, true},
      {"after its own cursor",
       "uid:1000",
       false,
       R"({"cursor":{"hostEpoch":"e1","seq":10},"limit":2})",
       {13, 16},
       true},
      {"a cursor on an entry it cannot see",
       "uid:1000",
       false,
       R"({"cursor":{"hostEpoch":"e1","seq":24}})",
       {25, 28},
       false},
  };
  for (const Case& c : cases) {
    const AutoJournalPage page =
        journal.read(kEpoch, AutoJournalRead::fromMap(bj::parse(c.params)), c.owner, c.root);
    EXPECT_EQ(seqsOf(page), c.seqs) << c.name;
    EXPECT_EQ(page.more, c.more) << c.name;
  }
}

}  // namespace
}  // namespace qb::helper

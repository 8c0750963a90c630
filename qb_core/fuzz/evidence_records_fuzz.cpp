// Stored evidence and learning records are files a user can edit. Arbitrary
// JSON through the evidence store's loader and every learning-record reader:
// none may throw, a loaded store must keep its bounds, and whatever reads
// must write and read back to an equal value.

#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "qb_core/optimizer/evidence_store.hpp"
#include "qb_core/optimizer/learning_records.hpp"
#include "qb_core/testing/qualified_observation_test_view.hpp"
#include "qb_core/util/json_write.hpp"

namespace {

// 2026-06-01T00:00:00Z.
constexpr std::int64_t kFuzzNow = 1'780'272'000'000;

// Both loads get the same fixed time, so a mismatch after the round trip cannot come from a clock
// that moved between them.
void checkStore(const boost::json::value& v) {
  const qb::AutoEvidenceStore store = qb::AutoEvidenceStore::fromJson(v, kFuzzNow);
  std::map<std::string, std::size_t> perScope;
  std::set<std::string> sessions, keys;
  for (const auto& row : store.rows()) {
    if (qb::optimizer_detail::rowDefect(row)) std::abort();
    // insert().second is false for a duplicate, so two rows that share either a session id or a
    // key abort, even when the other one differs.
    if (!sessions.insert(row.sessionId()).second || !keys.insert(row.key()).second) std::abort();
    ++perScope[row.context.accountScope];
  }
  // A scope enters the map only with its first row, so the map's size is the number of accounts
  // holding rows: scopes a, a, b give size 2, with counts 2 and 1.
  if (perScope.size() > qb::AutoEvidenceStore::kMaxAccounts) std::abort();
  for (const auto& [scope, n] : perScope)
    if (n > qb::AutoEvidenceStore::kMaxRowsPerAccount) std::abort();
  const std::string text = qb::json::write(store.toJson());
  if (!(qb::AutoEvidenceStore::fromJson(std::string_view(text), kFuzzNow) == store)) std::abort();
}

// An empty result from the reader is a refusal and passes. Once it accepts a value, it must also
// accept that value's own written form.
template <class T, class Read>
void checkRecord(const boost::json::value& v, Read read) {
  auto r = read(v);
  if (!r) return;
  const boost::json::value again = boost::json::parse(qb::json::write(r->toMap()));
  auto back = read(again);
  if (!back || !(*back == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  boost::system::error_code ec;
  // With the error code overload, malformed or empty input sets ec instead of throwing.
  boost::json::value v = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
  if (ec) return 0;
  checkStore(v);
  // Here toMap is a static function of the view, not a member of the row, so checkRecord, which
  // calls r->toMap(), does not fit.
  if (auto row = qb::testing::QualifiedObservationTestView::fromMap(v)) {
    auto back = qb::testing::QualifiedObservationTestView::fromMap(
        boost::json::parse(qb::json::write(qb::testing::QualifiedObservationTestView::toMap(*row))));
    if (!back || !(*back == *row)) std::abort();
  }
  checkRecord<qb::ThroughputWitness>(v, [](const auto& x) { return qb::ThroughputWitness::fromMap(x); });
  checkRecord<qb::EvidenceContext>(v, [](const auto& x) { return qb::EvidenceContext::fromMap(x); });
  checkRecord<qb::AutoIncumbentRecord>(v, [](const auto& x) { return qb::AutoIncumbentRecord::tryParse(x); });
  checkRecord<qb::AutoUdpState>(v, [](const auto& x) { return qb::AutoUdpState::tryParse(x); });
  checkRecord<qb::AutoCountRecheck>(v, [](const auto& x) { return qb::AutoCountRecheck::tryParse(x); });
  // This reader returns a plain value with no empty case, so the round trip is checked for every
  // JSON input, whatever its type.
  const qb::AutoUdpStability stability = qb::AutoUdpStability::tryParse(v);
  if (!(qb::AutoUdpStability::tryParse(boost::json::parse(qb::json::write(stability.toMap()))) == stability))
    std::abort();
  // Lane keys are texts read back from storage too.
  if (v.is_string()) {
    const std::string_view key = v.get_string();
    if (auto parts = qb::optimizer_detail::laneKeyParts(key)) {
      // A key that splits into parts must yield a network key, and that key must itself split.
      auto net = qb::autoLaneNetworkKey(key);
      if (!net || !qb::optimizer_detail::laneKeyParts(*net)) std::abort();
    }
  }
  return 0;
}

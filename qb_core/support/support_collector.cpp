/*
 * Builds one snapshot in a single walk over the sources: logs come from one batch read made
 * beforehand, states from a builder each, awaited in turn. A source leaves either an item with its
 * size and a part for the package, or a reason why it is missing, and the walk goes on. The start
 * of the last session is fetched before the walk because the age notes compare against it. States
 * are sanitized with one salt per collection; log bytes go on as read.
 */
#include "qb_core/support/support_collector.hpp"

#include <boost/json/serialize.hpp>

#include "qb_core/support/support_log_time.hpp"
#include "qb_core/util/iso_time.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace jsn = boost::json;

std::string oldEvidenceNote(std::string_view what, SupportSessionTime at, SupportSessionTime start) {
  return std::string(what) + " (" + support_detail::isoUtc(at) +
         ") is older than the start of the last session (" + support_detail::isoUtc(start) +
         "): not that session's evidence";
}

struct Collecting {
  SupportSnapshot snapshot;

  // Writes to both lists, so that items keeps an entry for the source while missing names the
  // reason.
  void missing(const SupportSource& source, SupportMissingReason reason) {
    snapshot.items.push_back(SupportItem{source, std::nullopt, reason});
    snapshot.missing.push_back(SupportMissing{std::string(source.id), reason});
  }
};

void addLog(Collecting& c, const SupportSource& source, const SupportLogReads& reads,
            const std::optional<SupportSessionTime>& start) {
  auto it = reads.find(source.id);
  // Also the path after a failed batch read: reads is then empty, and each log source reports an
  // error.
  if (it == reads.end()) return c.missing(source, SupportMissingReason::error);
  if (const auto* absent = std::get_if<SupportLogAbsent>(&it->second))
    return c.missing(source, absent->reason);
  const auto& found = std::get<SupportLogFound>(it->second);
  if (found.data.empty()) return c.missing(source, SupportMissingReason::empty);

  std::optional<std::string> note = found.note;
  // A note from the reader wins over the age check. Without a known start or a readable last time
  // the age cannot be told, and no note is added.
  if (!note && start && (source.id == "tunnel" || source.id == "tunnel-sysex")) {
    std::string_view text(reinterpret_cast<const char*>(found.data.data()), found.data.size());
    if (auto stamp = supportLastTimestamp(text))
      if (auto at = parseIsoTime(*stamp); at && *at < *start)
        note = oldEvidenceNote("its last line", *at, *start);
  }
  c.snapshot.items.push_back(SupportItem{source, static_cast<std::int64_t>(found.data.size()), std::nullopt});
  c.snapshot.logParts.push_back(SupportLogPart{std::string(source.id), found.data, source.cap,
                                               std::string(source.extension), found.truncated, note});
}

}  // namespace

// The coroutine uses members across suspensions, so the collector must outlive it and
// stateBuilders must not change meanwhile.
asio::awaitable<SupportSnapshot> SupportCollector::collect() const {
  const SupportNetSalt salt = newSalt ? newSalt() : supportNewNetSalt();
  const auto sources = supportSourcesFor(variant);
  std::vector<SupportSource> logSources;
  for (const auto& s : sources)
    if (s.kind == SupportSourceKind::log) logSources.push_back(s);

  SupportLogReads reads;
  try {
    if (readLogs) reads = co_await readLogs(variant, logSources);
  } catch (...) {
    reads.clear();
  }
  std::optional<SupportSessionTime> start;
  try {
    if (lastSessionStart) start = co_await lastSessionStart();
  } catch (...) {
    start.reset();
  }

  Collecting c;
  c.snapshot.variant = variant;
  for (const auto& source : sources) {
    if (source.kind == SupportSourceKind::log) {
      addLog(c, source, reads, start);
      continue;
    }
    // An entry with the right id but an empty function is passed over. With no builder left the
    // source is notApplicable, unlike an unread log, which is an error.
    const SupportStateBuilder* builder = nullptr;
    for (const auto& [id, b] : stateBuilders)
      if (id == source.id && b) {
        builder = &b;
        break;
      }
    if (!builder) {
      c.missing(source, SupportMissingReason::notApplicable);
      continue;
    }
    std::optional<SupportStateResult> result;
    // Stays in force for exceptions other than SupportStateAbsent, which brings its own reason.
    SupportMissingReason reason = SupportMissingReason::error;
    try {
      result = co_await (*builder)();
    } catch (const SupportStateAbsent& e) {
      reason = e.reason();
    } catch (...) {
      reason = SupportMissingReason::error;
    }
    if (!result) {
      c.missing(source, reason);
      continue;
    }
    std::optional<std::string> note;
    jsn::value raw;
    if (auto* noted = std::get_if<SupportStateNoted>(&*result)) {
      raw = std::move(noted->json);
      note = std::move(noted->note);
    } else {
      raw = std::move(std::get<jsn::value>(*result));
    }
    // Only the sanitized value goes on: if sanitizing throws, the state is reported as an error
    // and its raw form is dropped.
    jsn::value value;
    try {
      value = supportSanitizeJson(raw, salt);
    } catch (...) {
      c.missing(source, SupportMissingReason::error);
      continue;
    }
    // Tests for null only; an empty object or list is kept as a state.
    if (value.is_null()) {
      c.missing(source, SupportMissingReason::empty);
      continue;
    }
    // The size is that of the sanitized text, taken before value is moved into stateParts below.
    c.snapshot.items.push_back(
        SupportItem{source, static_cast<std::int64_t>(jsn::serialize(value).size()), std::nullopt});
    // No age note while a session is up or when the builder gave its own note; an unset
    // sessionLive counts as no session.
    if (!note && source.id == "auto-journal" && start && !(sessionLive && sessionLive()))
      if (auto newest = support_detail::newestObserved(value); newest && *newest < *start)
        note = oldEvidenceNote("its newest entry", *newest, *start);
    c.snapshot.stateParts.push_back(
        SupportStatePart{std::string(source.id), std::move(value), std::move(note)});
  }
  // Sources of other variants get an entry in missing but none in items.
  for (const auto& row : supportSourceTable())
    if (!row.hasVariant(variant))
      c.snapshot.missing.push_back(SupportMissing{std::string(row.id), SupportMissingReason::notApplicable});
  // The snapshot is a member of c, not a local of its own, so without std::move it would be
  // copied.
  co_return std::move(c.snapshot);
}

std::optional<SupportSessionTime> supportLastSessionStart(const std::vector<DiagnosticsEntry>& entries) {
  std::optional<SupportSessionTime> newest;
  for (const auto& entry : entries)
    if (entry.session && (!newest || entry.time > *newest)) newest = entry.time;
  return newest;
}

std::optional<SupportSessionTime> support_detail::newestObserved(const jsn::value& value) {
  const auto* map = value.if_object();
  if (!map) return std::nullopt;
  const auto* entries = json::readArray(json::get(*map, "entries"));
  if (!entries) return std::nullopt;
  std::optional<std::int64_t> newest;
  for (const auto& entry : *entries) {
    const auto* e = entry.if_object();
    // Unusable entries are skipped one by one: times 5 and 9 beside an entry that is not a map
    // give 9.
    if (!e) continue;
    auto ms = json::readInt(json::get(*e, "observedAtMs"));
    if (ms && (!newest || *ms > *newest)) newest = ms;
  }
  if (!newest) return std::nullopt;
  return SupportSessionTime(std::chrono::milliseconds(*newest));
}

std::string support_detail::isoUtc(SupportSessionTime time) {
  // 14:07:09.987 becomes 14:07:09.000; the cut at the dot then also drops the Z, which is added
  // back.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  std::string text = formatIsoUtc(std::chrono::time_point_cast<std::chrono::milliseconds>(seconds));
  // formatIsoUtc writes milliseconds; this form has none.
  auto dot = text.find('.');
  if (dot != std::string::npos) text = text.substr(0, dot) + "Z";
  return text;
}

}  // namespace qb

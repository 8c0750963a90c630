/*
 * Builds a support package: a zip of scrubbed logs and state files with a manifest that describes
 * them. The build method validates the input, then makes one attempt with full log caps and, if
 * the zip is too large, one with halved caps. An attempt scrubs and trims, fits the logs into the
 * total budget, gates the results and only then writes the manifest, because its sizes, hashes,
 * times and mask counts must match the final bytes. Failures leave as exceptions, so no partial
 * package is returned.
 */
#include "qb_core/support/support_package.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <cstdio>
#include <set>

#include "qb_core/support/support_zip.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/redact_pattern.hpp"
#include "qb_core/util/sha256.hpp"
#include "qb_core/util/utf8_decode.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

// Read by the numeric value of the reason, so the order must follow SupportMissingReason;
// kErrorNames depends on SupportPackageError in the same way.
constexpr std::string_view kReasonWire[] = {"not_applicable", "not_running", "helper_too_old",
                                            "not_permitted",  "empty",       "error"};
constexpr std::string_view kErrorNames[] = {"redactionGate", "tooLarge", "invalidInput"};
constexpr std::string_view kVariants[] = {"website", "store", "appex", "sysex", "cli"};
constexpr std::string_view kSystems[] = {"ios", "macos", "android", "windows", "linux"};
constexpr std::string_view kDists[] = {"store", "website"};
constexpr std::string_view kForms[] = {"phone", "tablet", "tv", "desktop"};
constexpr std::string_view kManifestName = "manifest.json";

template <std::size_t N>
bool packageOneOf(std::string_view value, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

bool packageLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
bool packageIsUuid4(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23. Upper-case digits are
    // refused.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !packageLowerHex(id[i])) return false;
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

// ^[0-9a-f]{40}$
bool packageIsDeviceId(std::string_view id) {
  return id.size() == 40 && std::all_of(id.begin(), id.end(), packageLowerHex);
}

bool packageIdChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// ^[a-z0-9-]+$
bool packageIsSourceId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), packageIdChar);
}

std::string_view packageView(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The set is sorted and free of duplicates, so the same hits always give the same text.
std::string packageJoin(const std::set<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) {
    if (!out.empty()) out += ',';
    out += k;
  }
  return out;
}

// Where the newest part of `text` within `cap` bytes starts, cut at a line
// start: the same cut as supportTrimNewest, as an offset (text.size() when
// nothing is kept), so that fitting can cut many times without copying.
std::size_t packageTrimStart(std::string_view text, std::int64_t cap) {
  // The sign is tested before the cast, since a negative cap would turn into a huge unsigned
  // number and keep everything.
  if (cap >= 0 && text.size() <= static_cast<std::uint64_t>(cap)) return 0;
  if (cap <= 0) return text.size();
  std::size_t start = text.size() - static_cast<std::size_t>(cap);
  // The text is longer than the cap here, so start is at least 1. If an LF stands just before it,
  // the cut already falls on a line start and no further line need be lost.
  if (text[start - 1] == '\n') return start;
  std::size_t lf = text.find('\n', start);
  // Otherwise the broken line is dropped too: "ab\ncd\n" with cap 4 starts at 2, finds the LF
  // there and returns 3, keeping "cd\n". A last line longer than the cap leaves nothing.
  return lf == std::string_view::npos ? text.size() : lf + 1;
}

// The zip; entries that DEFLATE shrinks by more than the ratio are stored,
// so that no entry looks like a zip bomb to the service.
SupportPackage packageZipped(std::vector<SupportZipEntry> entries, bj::object manifest,
                             std::time_t modified) {
  // The first pass finds the entries that shrink too much and marks them as stored; the second
  // writes the zip again with them. A stored entry is as large as its content, so the second pass
  // should mark nothing new.
  for (int pass = 0;; ++pass) {
    auto zip = supportZipWrite(entries, modified);
    bool joined = false;
    for (const auto& listed : supportZipList(zip)) {
      if (listed.size == 0 ||
          listed.size <= static_cast<std::uint64_t>(SupportPackager::kStoreRatio) * listed.compressed)
        continue;
      // Entries are matched by name, which works because _validate refuses duplicates. Only a
      // newly marked entry sets joined, and only that causes another pass.
      for (auto& e : entries)
        if (e.name == listed.name && !e.stored) joined = e.stored = true;
    }
    if (!joined) return {std::move(zip), std::move(manifest)};
    if (pass == 1) throw std::logic_error("unreachable: stored entries cannot exceed the ratio");
  }
}

}  // namespace

std::string_view supportMissingReasonWire(SupportMissingReason reason) noexcept {
  return kReasonWire[static_cast<std::size_t>(reason)];
}

bj::object SupportMissing::toJson() const {
  bj::object o;
  o["source"] = source;
  o["reason"] = supportMissingReasonWire(reason);
  return o;
}

std::string_view supportPackageErrorName(SupportPackageError error) noexcept {
  return kErrorNames[static_cast<std::size_t>(error)];
}

// The base class is initialised before the members, so the full text is built from message before
// message is moved into _message.
SupportPackageException::SupportPackageException(SupportPackageError error, std::string message)
    : std::runtime_error("SupportPackageException(" + std::string(supportPackageErrorName(error)) + ": " +
                         message + ")"),
      _error(error),
      _message(std::move(message)) {}

struct SupportPackager::Entry {
  std::string path;
  std::string source;  // "" for the manifest
  std::string bytes;
  bool truncated = false;
  // Decides whether _filesJson looks for first and last times; a state file gets null for both.
  bool isLog = false;
  // When set, the manifest marks the file as stale and carries this text.
  std::optional<std::string> note;
};

// Accepts the manifest name, or a logs/ or state/ path with one source id and a known suffix. An
// id has no slash or dot, so a name cannot reach into another folder.
bool SupportPackager::entryName(std::string_view name) noexcept {
  if (name == kManifestName) return true;
  auto idWithSuffix = [&](std::string_view prefix, std::initializer_list<std::string_view> suffixes) {
    if (!name.starts_with(prefix)) return false;
    for (auto suffix : suffixes) {
      // The strict comparison leaves room for at least one id character: "logs/.log" is 9 bytes,
      // exactly prefix plus suffix, and is refused.
      if (name.size() > prefix.size() + suffix.size() && name.ends_with(suffix) &&
          packageIsSourceId(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size())))
        return true;
    }
    return false;
  };
  return idWithSuffix("logs/", {".log", ".txt"}) || idWithSuffix("state/", {".json"});
}

SupportPackager::SupportPackager(WallClock clock) : _clock(std::move(clock)) {
  // An empty clock would throw when _attempt calls it, so the system clock takes its place.
  if (!_clock) _clock = [] { return std::chrono::system_clock::now(); };
}

SupportPackage SupportPackager::build(const SupportPackageInput& input, std::int64_t maxZipBytes,
                                      const RedactorFactory& makeRedactor) const {
  _validate(input);
  // Megabytes of logs and many short state values: all of it JIT-compiled.
  const detail::JitScope jit;
  // Each attempt gets its own redactor, because the manifest reports the redactor's counts and
  // those of a discarded attempt must not be added in.
  auto fresh = [&] {
    auto redactor = makeRedactor ? makeRedactor() : nullptr;
    if (!redactor) throw std::logic_error("support package: the redactor factory gave none");
    return redactor;
  };
  // The redactor is a temporary that lasts until the end of this statement, so the reference is
  // valid throughout _attempt.
  auto full = _attempt(input, *fresh(), 1);
  if (static_cast<std::int64_t>(full.zip.size()) <= maxZipBytes) return full;
  // Only the log caps are halved; state files come out at the same size. An exception from the
  // first attempt, such as a gate hit, ends the build without reaching this one.
  auto halved = _attempt(input, *fresh(), 2);
  if (static_cast<std::int64_t>(halved.zip.size()) <= maxZipBytes) return halved;
  throw SupportPackageException(
      SupportPackageError::tooLarge,
      "zip " + std::to_string(halved.zip.size()) + " > " + std::to_string(maxZipBytes) + " with halved caps");
}

// Runs before any redactor is made. It checks the ids and fixed vocabularies, then collects every
// log and state name so that duplicates and the entry limit are caught across both lists.
void SupportPackager::_validate(const SupportPackageInput& input) {
  auto invalid = [](std::string message) {
    return SupportPackageException(SupportPackageError::invalidInput, std::move(message));
  };
  if (!packageIsUuid4(input.uploadId)) throw invalid("upload_id is not a uuid4");
  if (!packageOneOf(input.app.variant, kVariants)) throw invalid("unknown variant");
  if (!packageOneOf(input.app.os, kSystems)) throw invalid("unknown os");
  if (!packageOneOf(input.app.dist, kDists)) throw invalid("unknown dist");
  if (!packageOneOf(input.device.form, kForms)) throw invalid("unknown device form");
  // An empty device id is allowed and means that none is known.
  if (!input.device.deviceId.empty() && !packageIsDeviceId(input.device.deviceId))
    throw invalid("bad device_id");
  for (const auto& m : input.missing)
    if (!packageIsSourceId(m.source)) throw invalid("bad missing source");
  std::set<std::string> names;
  for (const auto& log : input.logs) {
    std::string name = "logs/" + log.sourceId + "." + log.extension;
    if (log.cap < 0) throw invalid(name + ": negative cap");
    if (!entryName(name)) throw invalid("bad name " + name);
    if (!names.insert(name).second) throw invalid("duplicate " + name);
  }
  for (const auto& state : input.states) {
    std::string name = "state/" + state.sourceId + ".json";
    if (!entryName(name)) throw invalid("bad name " + name);
    if (!names.insert(name).second) throw invalid("duplicate " + name);
  }
  // The extra 1 is the manifest, which is not in names. Logs that later turn out empty still count
  // here.
  if (names.size() + 1 > kMaxEntries) throw invalid("more than 40 entries");
}

// Each log trimmed to its share of the cap, newest lines kept, scrubbed; an
// empty one becomes a missing entry.
std::vector<SupportPackager::Entry> SupportPackager::_scrubbedLogs(const SupportPackageInput& input,
                                                                   SupportRedactor& redactor,
                                                                   std::int64_t capDivisor,
                                                                   std::vector<SupportMissing>& missing) {
  std::vector<Entry> logs;
  for (const auto& log : input.logs) {
    // Integer division rounds down, so a cap of 1001 halves to 500 and a cap of 1 to 0, which
    // turns that log into a missing entry.
    std::int64_t cap = std::min(log.cap / capDivisor, kMaxLogBytes);
    bool cut = false;
    std::string scrubbed;
    {
      // Trimming before the scrub limits the text the redactor has to work through.
      auto first = supportTrimNewest(log.bytes, cap);
      cut = first.cut;
      std::string text = decodeUtf8Replacing(packageView(first.bytes));
      first.bytes = {};
      scrubbed = redactor.scrub(text);
    }
    // Replacing bad UTF-8 and masking can both lengthen the text, so the cap is applied a second
    // time to the scrubbed result.
    std::size_t start = packageTrimStart(scrubbed, cap);
    cut = cut || start > 0;
    scrubbed.erase(0, start);
    if (scrubbed.empty()) {
      missing.push_back({log.sourceId, SupportMissingReason::empty});
      continue;
    }
    // The manifest reports a log as truncated whether its source cut it or either trim here did.
    logs.push_back({"logs/" + log.sourceId + "." + log.extension, log.sourceId, std::move(scrubbed),
                    log.truncated || cut, true, log.note});
  }
  return logs;
}

std::vector<SupportPackager::Entry> SupportPackager::_scrubbedStates(const SupportPackageInput& input,
                                                                     SupportRedactor& redactor) {
  std::vector<Entry> states;
  for (const auto& state : input.states) {
    std::string name = "state/" + state.sourceId + ".json";
    bj::value scrubbed = redactor._scrubJson(state.value, "");
    // The gate looks at the scrubbed value itself, before it is written out as text.
    _gate(name, redactor.gateHitsJson(scrubbed));
    std::string text = json::write(scrubbed);
    // A state file is refused rather than cut, since cut JSON would no longer parse.
    if (static_cast<std::int64_t>(text.size()) > kMaxLogBytes)
      throw SupportPackageException(SupportPackageError::tooLarge,
                                    name + ": over " + std::to_string(kMaxLogBytes) + " bytes");
    states.push_back({std::move(name), state.sourceId, std::move(text), false, false, state.note});
  }
  return states;
}

// The manifest's list of the package's files.
bj::array SupportPackager::_filesJson(const std::vector<Entry>& logs, const std::vector<Entry>& states) {
  bj::array files;
  auto describe = [&](const Entry& e) {
    bj::object f;
    f["path"] = e.path;
    f["source"] = e.source;
    // Size and hash describe the bytes that go into the zip, so this must run after _fitTotal and
    // after the emptied logs are removed.
    f["bytes"] = static_cast<std::int64_t>(e.bytes.size());
    f["sha256"] = sha256Hex(e.bytes);
    f["truncated"] = e.truncated;
    auto first = e.isLog ? supportFirstTimestamp(e.bytes) : std::nullopt;
    auto last = e.isLog ? supportLastTimestamp(e.bytes) : std::nullopt;
    json::putOrNull(f, "first_ts", first);
    json::putOrNull(f, "last_ts", last);
    if (e.note) {
      f["stale"] = true;
      f["note"] = *e.note;
    }
    files.push_back(std::move(f));
  };
  for (const auto& e : logs) describe(e);
  for (const auto& e : states) describe(e);
  return files;
}

SupportPackage SupportPackager::_attempt(const SupportPackageInput& input, SupportRedactor& redactor,
                                         std::int64_t capDivisor) const {
  // A copy, because this attempt adds its own empty logs; a second attempt has to start from the
  // caller's list again.
  std::vector<SupportMissing> missing = input.missing;
  std::vector<Entry> logs = _scrubbedLogs(input, redactor, capDivisor, missing);
  std::vector<Entry> states = _scrubbedStates(input, redactor);

  _fitTotal(logs, states);
  // Fitting may leave a log with nothing. It is then reported as missing instead of being packed
  // as an empty file.
  std::erase_if(logs, [&](const Entry& e) {
    if (!e.bytes.empty()) return false;
    missing.push_back({e.source, SupportMissingReason::empty});
    return true;
  });
  // Checked after all trimming, so the gate sees the log text as it will be packed.
  for (const auto& log : logs) _gate(log.path, redactor.gateHits(decodeUtf8Replacing(log.bytes), true));

  // Read once, so created_at and the zip's entry times come from the same whole second.
  auto packedAt = std::chrono::floor<std::chrono::seconds>(_clock());

  // The device texts are masked before the counters are read, so that the
  // counts include them.
  std::string model = redactor._maskNames(input.device.model);
  std::string osVersion = redactor._maskNames(input.device.osVersion);
  std::string locale = redactor._maskNames(input.device.locale);

  bj::object manifest;
  manifest["format"] = "qb-support-diag";
  manifest["format_version"] = 1;
  manifest["consent_version"] = input.consentVersion;
  manifest["upload_id"] = input.uploadId;
  manifest["created_at"] = _iso(packedAt);
  bj::object app;
  app["version"] = input.app.version;
  app["build"] = input.app.build;
  app["os"] = input.app.os;
  app["dist"] = input.app.dist;
  app["variant"] = input.app.variant;
  manifest["app"] = std::move(app);
  bj::object device;
  device["form"] = input.device.form;
  device["model"] = model;
  device["os_version"] = osVersion;
  device["device_id"] = input.device.deviceId;
  device["locale"] = locale;
  device["utc_offset_min"] = input.device.utcOffsetMin;
  manifest["device"] = std::move(device);
  bj::object masked;
  // Logs, states and device texts have all been masked by now; anything masked later would be left
  // out of the counts.
  for (const auto& [kind, n] : redactor.counts()) masked[kind] = n;
  bj::object redaction;
  redaction["rules_version"] = SupportRedactor::kRulesVersion;
  redaction["masked"] = std::move(masked);
  manifest["redaction"] = std::move(redaction);
  manifest["files"] = _filesJson(logs, states);
  bj::array missingJson;
  for (const auto& m : missing) missingJson.push_back(m.toJson());
  manifest["missing"] = std::move(missingJson);

  std::set<std::string> hits;
  // The three texts are checked in their masked form. App version and build are written unmasked,
  // so a hit in either one fails the package.
  for (const auto* text : {&model, &osVersion, &locale}) hits.merge(redactor.gateHitsJson(bj::value(*text)));
  hits.merge(redactor.gateHits(input.app.version, false));
  hits.merge(redactor.gateHits(input.app.build, false));
  _gate(std::string(kManifestName), hits);

  // Written out before manifest is moved into the result, so the returned object and the packed
  // text have the same content.
  std::string manifestText = json::write(manifest);
  std::vector<SupportZipEntry> entries;
  entries.push_back({kManifestName, manifestText});
  for (const auto& e : logs) entries.push_back({e.path, e.bytes});
  for (const auto& e : states) entries.push_back({e.path, e.bytes});
  return packageZipped(std::move(entries), std::move(manifest),
                       std::chrono::system_clock::to_time_t(packedAt));
}

// State files are taken from the budget whole, and the logs share what is left. The largest log is
// cut again and again, so big logs shrink towards each other before small ones lose anything.
void SupportPackager::_fitTotal(std::vector<Entry>& logs, const std::vector<Entry>& states) {
  std::int64_t budget = kUncompressedBudget;
  for (const auto& s : states) budget -= static_cast<std::int64_t>(s.bytes.size());
  if (budget < 0)
    throw SupportPackageException(SupportPackageError::tooLarge, "state files exceed the uncompressed limit");

  // Each log is cut from the front only: track where its kept part starts
  // and cut the bytes once at the end.
  std::vector<std::size_t> start(logs.size(), 0);
  auto sizeOf = [&](std::size_t i) { return static_cast<std::int64_t>(logs[i].bytes.size() - start[i]); };
  std::int64_t total = 0;
  for (std::size_t i = 0; i < logs.size(); ++i) total += sizeOf(i);
  while (total > budget) {
    // The largest log (the earlier among equals) and the size of the next.
    std::size_t largest = 0;
    for (std::size_t i = 1; i < logs.size(); ++i)
      if (sizeOf(i) > sizeOf(largest)) largest = i;
    std::int64_t second = 0;
    for (std::size_t i = 0; i < logs.size(); ++i)
      if (i != largest) second = std::max(second, sizeOf(i));
    std::int64_t size = sizeOf(largest);
    // Cuts no further than the second largest log, but by at least one byte so that the loop ends.
    // With sizes 100 and 90 and a budget of 120, the first target is max(100 - 70, 90) = 90; if
    // both then stand at 90, the next is min(90, 89) = 89.
    std::int64_t target = std::min(std::max(size - (total - budget), second), size - 1);
    std::string_view kept = std::string_view(logs[largest].bytes).substr(start[largest]);
    start[largest] += packageTrimStart(kept, target);
    logs[largest].truncated = true;
    // Uses the size after the cut, since moving on to a line start can remove more than the target
    // asked for.
    total -= size - sizeOf(largest);
  }
  for (std::size_t i = 0; i < logs.size(); ++i) logs[i].bytes.erase(0, start[i]);
}

void SupportPackager::_gate(const std::string& entry, const std::set<std::string>& hits) {
  if (hits.empty()) return;
  throw SupportPackageException(SupportPackageError::redactionGate, entry + ": " + packageJoin(hits));
}

std::string SupportPackager::_iso(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Rounds down even before 1970, where a cast would round towards zero; the time of day below
  // therefore stays within 0 to 86399 seconds.
  auto secs = floor<seconds>(time);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{secs - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  return out;
}

}  // namespace qb

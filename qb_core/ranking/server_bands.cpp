/*
 * Tallies how connects to each server went, by day type and band of the local day. Recording finds
 * the slot for a time and adds one to a single cell; lookups read one cell or sum them all. The
 * counts are fractional because loading scales them down by age. A single time, at, dates the
 * whole set, so it must be saved with the counts and moved to now once they have been aged.
 */
#include "qb_core/ranking/server_bands.hpp"

#include <cmath>
#include <ctime>

#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

constexpr double kHalfLifeSeconds = 1'814'400;  // 21 days
// A lone count of 1 falls below this after about 91 days, some 4.3 halvings.
constexpr double kSmallestCell = 0.05;

// 1.23456 becomes 1.235, and 2.0004 becomes the integer 2. The size limit keeps the cast within
// the integer's range.
bj::value rounded(double v) {
  double r = std::round(v * 1000) / 1000;
  if (r == std::floor(r) && std::fabs(r) < 9.0e15) return bj::value(static_cast<std::int64_t>(r));
  return bj::value(r);
}

// The index in the name table is cast to the enum, so table and enum must keep the same order:
// "weekend" at index 1 gives DayType::weekend. The match is exact, and an unknown name gives none.
template <class E, std::size_t N>
std::optional<E> named(std::string_view key, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return static_cast<E>(i);
  return std::nullopt;
}

// Missing, non-numeric, zero and negative values all become 0, so a bad count cannot lower a
// total.
double positive(const bj::value* v) {
  auto n = json::readNumber(v);
  return n && *n > 0 ? *n : 0;
}

}  // namespace

std::string_view name(DayType type) noexcept { return kDayTypeNames[static_cast<std::size_t>(type)]; }
std::string_view name(DayBand band) noexcept { return kDayBandNames[static_cast<std::size_t>(band)]; }

void BandCounts::add(BandOutcome outcome) noexcept {
  switch (outcome) {
    case BandOutcome::ok:
      ok += 1;
      break;
    case BandOutcome::capacity:
      capacity += 1;
      break;
    case BandOutcome::fail:
      fail += 1;
      break;
    case BandOutcome::congested:
      congested += 1;
      break;
  }
}

bj::object BandCounts::toJson() const {
  bj::object o;
  o["ok"] = rounded(ok);
  o["capacity"] = rounded(capacity);
  o["fail"] = rounded(fail);
  if (congested != 0) o["congested"] = rounded(congested);
  return o;
}

std::optional<BandCounts> BandCounts::fromJson(const bj::value& v) {
  const bj::object* map = v.if_object();
  if (!map) return std::nullopt;
  // The initialisers follow the field order ok, capacity, fail, congested. As none can be
  // negative, a total of 0 means that no count was positive.
  BandCounts c{positive(json::get(*map, "ok")), positive(json::get(*map, "capacity")),
               positive(json::get(*map, "fail")), positive(json::get(*map, "congested"))};
  if (c.total() == 0) return std::nullopt;
  return c;
}

ServerBands::Slot ServerBands::bandOf(MemoryTime time) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(time));
  std::tm local{};
  localtime_r(&t, &local);
  // tm_wday runs from 0 for Sunday to 6 for Saturday.
  DayType type = local.tm_wday == 0 || local.tm_wday == 6 ? DayType::weekend : DayType::weekday;
  int h = local.tm_hour;
  // Each test gives the last hour of its band: night 0 to 5, morning 6 to 9, work 10 to 16,
  // evening 17 to 21, late 22 and 23. Saturday 17:30 is thus weekend evening.
  DayBand band = h <= 5    ? DayBand::night
                 : h <= 9  ? DayBand::morning
                 : h <= 16 ? DayBand::work
                 : h <= 21 ? DayBand::evening
                           : DayBand::late;
  return {type, band};
}

void ServerBands::record(const std::string& serverId, BandOutcome outcome, MemoryTime time) {
  // Only the first record sets the time; later ones leave it, so all counts age from the same
  // moment.
  if (!at) at = time;
  Slot slot = bandOf(time);
  servers[serverId][slot.type][slot.band].add(outcome);
}

// Uses find at each level, so asking about an unknown server or slot gives null and creates no
// empty cell. The pointer refers to the stored cell and is valid only while that cell exists.
const BandCounts* ServerBands::counts(const std::string& serverId, DayType type, DayBand band) const {
  auto server = servers.find(serverId);
  if (server == servers.end()) return nullptr;
  auto day = server->second.find(type);
  if (day == server->second.end()) return nullptr;
  auto cell = day->second.find(band);
  return cell == day->second.end() ? nullptr : &cell->second;
}

BandCounts ServerBands::totals(const std::string& serverId) const {
  BandCounts sum;
  auto server = servers.find(serverId);
  if (server == servers.end()) return sum;
  for (const auto& [type, bands] : server->second)
    for (const auto& [band, c] : bands) {
      sum.ok += c.ok;
      sum.capacity += c.capacity;
      sum.fail += c.fail;
      sum.congested += c.congested;
    }
  return sum;
}

bj::object ServerBands::toJson() const {
  bj::object o;
  if (at) o["_at"] = formatIsoUtc(*at);
  for (const auto& [id, cells] : servers) {
    bj::object days;
    for (const auto& [type, bands] : cells) {
      bj::object byBand;
      for (const auto& [band, c] : bands) byBand[name(band)] = c.toJson();
      days[name(type)] = std::move(byBand);
    }
    o[id] = std::move(days);
  }
  return o;
}

ServerBands ServerBands::fromJson(const bj::value* v, MemoryTime now) {
  ServerBands out;
  const bj::object* map = json::readObject(v);
  if (!map) return out;
  double factor = 1;
  // A missing or future time leaves the factor at 1. Otherwise 21 days give 0.5 and 42 days 0.25,
  // so a stored count of 4 becomes 1 after 42 days.
  if (auto storedAt = readMemoryTime(json::get(*map, "_at")); storedAt && *storedAt <= now) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *storedAt).count();
    factor = std::pow(0.5, static_cast<double>(seconds) / kHalfLifeSeconds);
  }
  for (const auto& server : *map) {
    if (server.key() == "_at" || !server.value().is_object()) continue;
    Cells cells;
    for (const auto& day : server.value().get_object()) {
      auto dayType = named<DayType>(day.key(), kDayTypeNames);
      // An unknown name or wrong type skips just this entry; its neighbours are still read.
      if (!dayType || !day.value().is_object()) continue;
      for (const auto& cell : day.value().get_object()) {
        auto band = named<DayBand>(cell.key(), kDayBandNames);
        if (!band) continue;
        auto counts = BandCounts::fromJson(cell.value());
        if (!counts) continue;
        BandCounts aged{counts->ok * factor, counts->capacity * factor, counts->fail * factor,
                        counts->congested * factor};
        if (aged.total() >= kSmallestCell) cells[*dayType][*band] = aged;
      }
    }
    if (!cells.empty()) out.servers.emplace(std::string(server.key()), std::move(cells));
  }
  // The counts are now as of this moment. Keeping the old time would age them a second time for
  // the same days at the next load.
  if (!out.servers.empty()) out.at = now;
  return out;
}

}  // namespace qb

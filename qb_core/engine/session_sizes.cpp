/*
 * Reads the negotiated packet sizes from a status map, writes them back, and distils them into
 * seeds for the next connect. SessionSizes::fromMap checks the block and its carriers,
 * confirmedSeeds picks the carriers whose result may be reused, and SizeSeeds carries those pairs
 * to and from a request. Reading is lenient: a bad optional value is dropped alone, while a
 * missing key part rejects the object that holds it. Seeds have a narrower range than packet
 * sizes, and 0 stands for no seed. The end of the code names the engine kinds and decides which of
 * them negotiate.
 */
#include "qb_core/engine/session_sizes.hpp"

#include <functional>

#include "qb_core/util/ascii.hpp"
#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"

namespace qb {

// The range is checked on the 64-bit value first, so the cast to int can't lose anything.
std::optional<int> readPacketSize(const json::value* v) noexcept {
  auto n = json::readInt(v, kMinPacketSize, kMaxPacketSize);
  return n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
}

namespace {

using json::get;

constexpr std::int64_t kMaxCount = 2147483647;  // 2^31 - 1
constexpr std::size_t kMaxCarrierText = 24;
// Without a don't-fragment path or a trusted fragmentation report, a larger
// upstream size may only have passed by being fragmented.
constexpr int kUnprovenUpCap = 1454;

// Both directions of the request map walk this list, so it fixes the order written and drops
// families not named here.
constexpr std::string_view kFamilies[] = {"udp", "rudp"};

// A value out of range becomes 0 rather than the nearest bound: 1199 and 1501 both give 0, 1200
// stays.
int cleanSeed(std::optional<std::int64_t> n) noexcept {
  return n && *n >= SizeSeedPair::kMin && *n <= SizeSeedPair::kMax ? static_cast<int>(*n) : 0;
}

// An unknown carrier gives an empty view, which equals neither "udp" nor "rudp", so confirmedSeeds
// skips it.
std::string_view familyOf(std::string_view carrier) noexcept {
  if (carrier == "accel") return "udp";
  if (carrier == "bulk-udp" || carrier == "bulk-dns" || carrier == "bulk-icmp") return "rudp";
  return {};
}

std::string orNull(std::optional<int> n) { return n ? std::to_string(*n) : "null"; }

}  // namespace

// ---- SizesState, FragReport

std::string_view name(SizesState state) noexcept { return kSizesStateNames[static_cast<int>(state)]; }
std::string toString(SizesState state) { return "SizesState." + std::string(name(state)); }

// The match is exact and case-sensitive. The index found is cast to the enum, so kSizesStateNames
// must keep the enum's order.
std::optional<SizesState> parseSizesState(std::string_view text) noexcept {
  for (std::size_t i = 0; i < std::size(kSizesStateNames); ++i)
    if (kSizesStateNames[i] == text) return static_cast<SizesState>(i);
  if (text == "not-asked") return SizesState::notAsked;
  return std::nullopt;
}

std::optional<std::string> parseFragReport(const json::value* v) {
  auto s = json::readString(v);
  if (s && (*s == "trusted" || *s == "untrusted" || *s == "off")) return s;
  return std::nullopt;
}

// ---- SizeSeedPair, SizeSeeds

int SizeSeedPair::clean(const json::value* v) noexcept { return cleanSeed(json::readInt(v)); }

std::optional<SizeSeedPair> SizeSeedPair::fromMap(const json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  return SizeSeedPair{clean(get(*m, "up")), clean(get(*m, "down"))};
}

std::string SizeSeedPair::toString() const {
  return "SizeSeedPair(up " + std::to_string(up) + ", down " + std::to_string(down) + ")";
}

std::size_t SizeSeedPair::hash() const noexcept {
  return hashMix(std::hash<int>{}(up), std::hash<int>{}(down));
}

// Goes through set, so when a family is listed twice the later pair wins.
SizeSeeds::SizeSeeds(std::initializer_list<Entry> entries) {
  for (const auto& [family, pair] : entries) set(family, pair);
}

// Keeps at most one entry per family. A replaced pair stays at its old position, which preserves
// the order entries() shows.
void SizeSeeds::set(std::string family, SizeSeedPair pair) {
  for (auto& e : _entries)
    if (e.first == family) {
      e.second = pair;
      return;
    }
  _entries.emplace_back(std::move(family), pair);
}

std::optional<SizeSeedPair> SizeSeeds::operator[](std::string_view family) const {
  for (const auto& e : _entries)
    if (e.first == family) return e.second;
  return std::nullopt;
}

json::object SizeSeeds::toRequestMap() const {
  json::object m;
  for (auto family : kFamilies) {
    auto pair = (*this)[family];
    if (!pair || pair->empty()) continue;
    json::object p;
    p["up"] = pair->up;
    p["down"] = pair->down;
    m[family] = std::move(p);
  }
  return m;
}

// An empty result and an absent one differ: a map without a usable seed gives empty SizeSeeds, and
// only a value that isn't a map gives nullopt.
std::optional<SizeSeeds> SizeSeeds::fromRequestMap(const json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  SizeSeeds seeds;
  for (auto family : kFamilies) {
    const auto* p = json::readObject(get(*m, family));
    if (!p) continue;
    // Each half is judged alone, so up 1454 with down 9000 is kept as (1454, 0).
    SizeSeedPair pair{SizeSeedPair::clean(get(*p, "up")), SizeSeedPair::clean(get(*p, "down"))};
    if (!pair.empty()) seeds.set(std::string(family), pair);
  }
  return seeds;
}

std::string SizeSeeds::toString() const {
  std::string out = "SizeSeeds({";
  bool first = true;
  for (const auto& [family, pair] : _entries) {
    if (!first) out += ", ";
    first = false;
    out += family + ": " + pair.toString();
  }
  return out + "})";
}

// ---- SizeCarrierStatus

std::optional<SizeCarrierStatus> SizeCarrierStatus::fromMap(const json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  auto carrier = json::readText(get(*m, "carrier"), 1, kMaxCarrierText);
  // The carrier name is the one required field; the others below may each be absent without losing
  // the status.
  if (!carrier) return std::nullopt;
  SizeCarrierStatus c;
  c.carrier = std::move(*carrier);
  c.pUp = readPacketSize(get(*m, "pUp"));
  c.pDownSeen = readPacketSize(get(*m, "pDownSeen"));
  c.state = json::readText(get(*m, "state"), 0, kMaxCarrierText);
  c.df = json::readBool(get(*m, "df"));
  c.fragReport = parseFragReport(get(*m, "fragReport"));
  c.fragPending = json::readBool(get(*m, "fragPending"));
  return c;
}

json::object SizeCarrierStatus::toMap() const {
  json::object m;
  m["carrier"] = carrier;
  json::putIf(m, "pUp", pUp);
  json::putIf(m, "pDownSeen", pDownSeen);
  json::putIf(m, "state", state);
  json::putIf(m, "df", df);
  json::putIf(m, "fragReport", fragReport);
  json::putIf(m, "fragPending", fragPending);
  return m;
}

// ---- SessionSizes

std::optional<SessionSizes> SessionSizes::fromMap(const json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  // Only version 1 of the block is read. A missing or different "v" rejects it before any other
  // field is looked at.
  if (!json::readInt(get(*m, "v"), 1, 1)) return std::nullopt;
  auto stateText = json::readString(get(*m, "state"));
  auto state = stateText ? parseSizesState(*stateText) : std::nullopt;
  if (!state) return std::nullopt;

  SessionSizes s;
  s.state = *state;
  auto mode = json::readString(get(*m, "mode"));
  if (mode && (*mode == "auto" || *mode == "manual")) s.mode = std::move(mode);
  // For the other states the sizes, carriers and counters are left unread, even if the map has
  // them.
  if (s.state != SizesState::negotiated) return s;

  s.tun = readPacketSize(get(*m, "tun"));
  s.eUp = readPacketSize(get(*m, "eUp"));
  s.streamMax = readPacketSize(get(*m, "streamMax"));
  s.pStartDown = readPacketSize(get(*m, "pStartDown"));
  s.streamConfirmed = json::readBool(get(*m, "streamConfirmed"));
  s.tunAboveEup = json::isTrue(get(*m, "tunAboveEup"));
  if (const auto* carriers = json::readObject(get(*m, "carriers"))) {
    for (const auto& kv : *carriers) {
      if (kv.key() != "udp" && kv.key() != "rudp") continue;
      // A carrier that can't be read is left out without failing the whole block.
      if (auto c = SizeCarrierStatus::fromMap(kv.value())) s.carriers.emplace_back(kv.key(), std::move(*c));
    }
  }
  s.searches = json::readInt(get(*m, "searches"), 0, kMaxCount);
  s.blackHoles = json::readInt(get(*m, "blackHoles"), 0, kMaxCount);
  s.inconclusive = json::readInt(get(*m, "inconclusive"), 0, kMaxCount);
  s.oversizeToStream = json::readInt(get(*m, "oversizeToStream"), 0, kMaxCount);
  s.probesAnswered = json::readInt(get(*m, "probesAnswered"), 0, kMaxCount);
  s.rejected = json::readInt(get(*m, "rejected"), 0, kMaxCount);
  return s;
}

json::object SessionSizes::toMap() const {
  json::object m;
  m["v"] = 1;
  m["state"] = name(state);
  json::putIf(m, "mode", mode);
  json::putIf(m, "tun", tun);
  json::putIf(m, "eUp", eUp);
  json::putIf(m, "streamMax", streamMax);
  json::putIf(m, "pStartDown", pStartDown);
  json::putIf(m, "streamConfirmed", streamConfirmed);
  // Written only when true. fromMap reads a missing key as false, so the value survives a round
  // trip.
  if (tunAboveEup) m["tunAboveEup"] = true;
  if (!carriers.empty()) {
    json::object c;
    for (const auto& [family, carrier] : carriers) c[family] = carrier.toMap();
    m["carriers"] = std::move(c);
  }
  json::putIf(m, "searches", searches);
  json::putIf(m, "blackHoles", blackHoles);
  json::putIf(m, "inconclusive", inconclusive);
  json::putIf(m, "oversizeToStream", oversizeToStream);
  json::putIf(m, "probesAnswered", probesAnswered);
  json::putIf(m, "rejected", rejected);
  return m;
}

std::string SessionSizes::toString() const {
  std::string out = "SessionSizes(" + std::string(name(state));
  if (state == SizesState::negotiated) out += ", tun " + orNull(tun) + ", eUp " + orNull(eUp);
  return out + ")";
}

// Keeps a carrier only if its search is confirmed, its name belongs to the family it is filed
// under, and no fragmentation report is pending. An absent fragPending counts as not pending,
// whereas an absent state counts as not confirmed.
SizeSeeds SessionSizes::confirmedSeeds() const {
  SizeSeeds seeds;
  if (state != SizesState::negotiated) return seeds;
  for (const auto& [family, c] : carriers) {
    if (c.state != "confirmed") continue;
    if (familyOf(c.carrier) != family || c.fragPending == true) continue;
    // A readable packet size may be too small for a seed: pUp 1000 passes readPacketSize but
    // becomes 0 here.
    int up = cleanSeed(c.pUp);
    // With pUp 1480, no df and an "untrusted" report, the seed is 1454; with df true or a
    // "trusted" report it stays 1480. An absent df counts as unproven. The downstream size has no
    // such cap.
    if (up > kUnprovenUpCap && c.df != true && !c.fragTrusted()) up = kUnprovenUpCap;
    int down = cleanSeed(c.pDownSeen);
    // One usable direction is enough; the other is stored as 0.
    if (up != 0 || down != 0) seeds.set(family, SizeSeedPair{up, down});
  }
  return seeds;
}

// ---- EntryCarrierSizes

std::optional<EntryCarrierSizes> EntryCarrierSizes::fromJson(const json::value& v) {
  const auto* m = v.if_object();
  if (!m) return std::nullopt;
  auto carrier = json::readText(get(*m, "carrier"), 1, kMaxCarrierText);
  if (!carrier) return std::nullopt;
  EntryCarrierSizes e;
  e.carrier = std::move(*carrier);
  e.pUp = readPacketSize(get(*m, "pUp"));
  e.pDown = readPacketSize(get(*m, "pDown"));
  e.df = json::readBool(get(*m, "df"));
  e.state = json::readText(get(*m, "state"), 0, kMaxCarrierText);
  e.fragReport = parseFragReport(get(*m, "fragReport"));
  return e;
}

json::object EntryCarrierSizes::toJson() const {
  json::object m;
  m["carrier"] = carrier;
  json::putIf(m, "pUp", pUp);
  json::putIf(m, "pDown", pDown);
  json::putIf(m, "df", df);
  json::putIf(m, "state", state);
  json::putIf(m, "fragReport", fragReport);
  return m;
}

// Mixes the same six fields that the defaulted comparison uses, so equal values hash alike, as
// std::hash requires. Adding a field that == ignores would break that.
std::size_t EntryCarrierSizes::hash() const noexcept {
  std::size_t h = std::hash<std::string>{}(carrier);
  h = hashMix(h, hashOf(pUp));
  h = hashMix(h, hashOf(pDown));
  h = hashMix(h, hashOf(df));
  h = hashMix(h, hashOf(state));
  return hashMix(h, hashOf(fragReport));
}

// ---- SizeEngine

std::string_view name(SizeEngine engine) noexcept { return kSizeEngineNames[static_cast<int>(engine)]; }
std::string toString(SizeEngine engine) { return "SizeEngine." + std::string(name(engine)); }

// Names match exactly after trimming: " apple,,foo" yields the pieces "apple", "" and "foo", and
// only apple enters the set. Repeated names collapse in the set.
std::set<SizeEngine> parseSizeEngines(std::string_view setting) {
  std::set<SizeEngine> out;
  while (true) {
    auto comma = setting.find(',');
    std::string_view piece = trimAscii(setting.substr(0, comma));
    for (std::size_t i = 0; i < std::size(kSizeEngineNames); ++i)
      if (kSizeEngineNames[i] == piece) out.insert(static_cast<SizeEngine>(i));
    // Must come before remove_prefix: without a comma, npos + 1 wraps to 0, nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    setting.remove_prefix(comma + 1);
  }
  return out;
}

// Overrides can only add a kind, not turn one off. To stop a kind from negotiating by default,
// take it out of kDefault; an override can then still enable it.
bool negotiatedSizesEnabled(SizeEngine kind, const std::set<SizeEngine>& overrides) {
  static const std::set<SizeEngine> kDefault = {SizeEngine::apple, SizeEngine::android,
                                                SizeEngine::desktopHelper, SizeEngine::windowsStore};
  return kDefault.contains(kind) || overrides.contains(kind);
}

}  // namespace qb

/*
 * Turns the identity of a piece of evidence into key text and a stored map, and reads both back.
 * key() and toMap() write a context; fromMap() rebuilds one only when the required members pass
 * their checks. Lane keys wrap the context key as a string, and the rewriting functions decode a
 * key with laneKeyParts(), change one element and write it again with laneKeyOf(). They rely on
 * the element positions fixed in the header, so the order in key() and those constants must change
 * together. Equality compares fields while hashes use the written text, and the two must agree.
 */
#include "qb_core/optimizer/evidence_context.hpp"

#include <boost/json/parse.hpp>

#include "qb_core/auto/keyed_digest.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Accepts a null pointer, so fromMap() can pass a lookup result straight in.
bool isDigest(const value* v) noexcept { return v && isAccountScope(*v); }

std::string sideId(const DirectionalLimit& side) {
  return side.isLimited() && side.bps ? std::to_string(*side.bps) : "?";
}

// A stored side: a valid limit, or exactly {"state":"unknown"}.
std::optional<DirectionalLimit> storedSide(const value* v) {
  const object* map = json::readObject(v);
  if (!map) return std::nullopt;
  DirectionalLimit read = DirectionalLimit::parse(v);
  if (read.isLimited()) return read;
  // A result that is not limited may come from a stored unknown or from a malformed side, so the
  // raw members decide. A state of "unknown" beside a bps contradicts itself and is refused.
  const value* state = json::get(*map, "state");
  if (state && state->is_string() && state->get_string() == "unknown" && !json::get(*map, "bps"))
    return DirectionalLimit::unknownLimit();
  return std::nullopt;
}

bool isCapRevision(const value* v) noexcept {
  if (!v || !v->is_string()) return false;
  std::string_view s = v->get_string();
  if (s.size() != 16) return false;
  // Upper-case digits are refused, so a revision has a single spelling and can be compared as
  // text.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<array> decodeArray(std::string_view text) {
  boost::system::error_code ec;
  // This overload reports malformed text through ec instead of throwing, so a bad key ends as
  // none.
  value v = boost::json::parse(text, ec);
  if (ec || !v.is_array()) return std::nullopt;
  return std::move(v.get_array());
}

// Checks only the element count and the version tag. The count makes the fixed positions valid to
// index; the type of the other elements is still open, so the rewriters test is_string() before
// they read one.
bool isContextParts(const array& a) noexcept {
  return a.size() == kKeyParts && a[0].is_string() && a[0].get_string() == "v1";
}

}  // namespace

const EvidenceCap& EvidenceCap::unknownCap() noexcept {
  static const EvidenceCap kUnknown{};
  return kUnknown;
}

// A revision 0123456789abcdef with 50 Mbit/s down and an unknown upload gives
// "0123456789abcdef:50000000:?".
std::string EvidenceCap::id() const {
  if (!revision) return "?";
  return *revision + ":" + sideId(download) + ":" + sideId(upload);
}

object EvidenceCap::toMap() const {
  object m;
  if (revision) m["revision"] = *revision;
  m["download"] = download.toMap();
  m["upload"] = upload.toMap();
  return m;
}

std::optional<EvidenceCap> EvidenceCap::tryParse(const value& v) {
  const object* map = json::readObject(&v);
  if (!map) return std::nullopt;
  auto down = storedSide(json::get(*map, "download"));
  auto up = storedSide(json::get(*map, "upload"));
  if (!down || !up) return std::nullopt;
  const value* rev = json::get(*map, "revision");
  if (!rev) {
    // Limits without a revision would be lost in id(), which writes just "?" for them, so such a
    // cap is refused. Two unknown sides give the unknown cap.
    if (down->isLimited() || up->isLimited()) return std::nullopt;
    return unknownCap();
  }
  if (!isCapRevision(rev)) return std::nullopt;
  return EvidenceCap{std::string(rev->get_string()), *down, *up};
}

EvidenceCap EvidenceCap::fromSnapshot(const std::optional<SpeedPolicySnapshot>& snapshot) {
  if (!snapshot || snapshot->source != SpeedPolicySource::radreply || !snapshot->revision)
    return unknownCap();
  return EvidenceCap{snapshot->revision, snapshot->download, snapshot->upload};
}

bool EvidenceCap::sameId(const EvidenceCap& other) const noexcept {
  if (revision != other.revision) return false;
  // Without a revision both ids are "?", so the limits must not be compared: two such caps are
  // equal even if their limits differ.
  if (!revision) return true;
  auto sameSide = [](const DirectionalLimit& a, const DirectionalLimit& b) {
    // Mirrors sideId(): a side counts as a number only when it is limited and has a bps. Two sides
    // without a number match, and a number matches only the same number.
    const bool al = a.isLimited() && a.bps;
    const bool bl = b.isLimited() && b.bps;
    return al == bl && (!al || *a.bps == *b.bps);
  };
  return sameSide(download, other.download) && sameSide(upload, other.upload);
}

std::string EvidenceCap::toString() const { return "EvidenceCap(" + id() + ")"; }
// Hashes the text whose equality sameId() decides, so equal caps get equal hashes.
std::size_t EvidenceCap::hash() const noexcept { return std::hash<std::string>{}(id()); }

// The position of each element matters: routeDigest must stay at 5, cpuClass at 10 and the total
// at kKeyParts, or the rewriters would change the wrong element or refuse the key. The engine
// build, the metered flag and the twin digests are left out, so contexts that differ only there
// share one key.
std::string EvidenceContext::key() const {
  array a;
  a.reserve(kKeyParts);
  a.emplace_back("v1");
  a.emplace_back(accountScope);
  a.emplace_back(networkDigest);
  a.emplace_back(valueName(transport));
  a.emplace_back(proxy);
  a.emplace_back(routeDigest);
  a.emplace_back(engineId);
  a.emplace_back(engineVersion);
  a.emplace_back(policyRevision);
  a.emplace_back(cap.id());
  a.emplace_back(name(cpuClass));
  return json::write(a);
}

object EvidenceContext::toMap() const {
  object m;
  m["accountScope"] = accountScope;
  m["networkDigest"] = networkDigest;
  m["transport"] = valueName(transport);
  m["proxy"] = proxy;
  m["routeDigest"] = routeDigest;
  m["engineId"] = engineId;
  m["engineVersion"] = engineVersion;
  m["policyRevision"] = policyRevision;
  m["cap"] = cap.toMap();
  m["cpuClass"] = name(cpuClass);
  if (engineBuild) m["engineBuild"] = *engineBuild;
  if (metered) m["metered"] = *metered;
  return m;
}

std::optional<EvidenceContext> EvidenceContext::fromMap(const value& v) {
  const object* map = json::readObject(&v);
  if (!map) return std::nullopt;
  const value* scope = json::get(*map, "accountScope");
  const value* network = json::get(*map, "networkDigest");
  const value* route = json::get(*map, "routeDigest");
  if (!scope || !isAccountScope(*scope) || !isDigest(network) || !isDigest(route)) return std::nullopt;
  auto transport = json::readEnum<Transport>(json::get(*map, "transport"), kTransportNames);
  auto proxy = json::readBool(json::get(*map, "proxy"));
  if (!transport || !proxy) return std::nullopt;
  auto engineId = autowire::wireId(json::get(*map, "engineId"));
  auto engineVersion = autowire::wireText(json::get(*map, "engineVersion"), 64);
  if (!engineId || !engineVersion) return std::nullopt;
  auto revision = autowire::wireInt(json::get(*map, "policyRevision"), 1, kMaxPolicyRevision);
  if (!revision) return std::nullopt;
  auto cls = json::readEnum<CpuCapacityClass>(json::get(*map, "cpuClass"), kCpuCapacityClassNames);
  const value* capValue = json::get(*map, "cap");
  if (!cls || !capValue) return std::nullopt;
  auto cap = EvidenceCap::tryParse(*capValue);
  if (!cap) return std::nullopt;
  EvidenceContext c;
  c.accountScope = std::string(scope->get_string());
  c.networkDigest = std::string(network->get_string());
  c.transport = *transport;
  c.proxy = *proxy;
  c.routeDigest = std::string(route->get_string());
  c.engineId = std::move(*engineId);
  c.engineVersion = std::move(*engineVersion);
  c.policyRevision = *revision;
  c.cap = std::move(*cap);
  c.cpuClass = *cls;
  // These two results are not tested. Neither field is part of the key, so a value that cannot be
  // read leaves the field empty instead of rejecting the context.
  c.engineBuild = autowire::wireText(json::get(*map, "engineBuild"), 64);
  c.metered = json::readBool(json::get(*map, "metered"));
  return c;
}

EvidenceContext EvidenceContext::withCpuClass(CpuCapacityClass cls) const {
  EvidenceContext c = *this;
  c.cpuClass = cls;
  return c;
}

EvidenceContext EvidenceContext::withRouteDigest(std::string digest) const {
  EvidenceContext c = *this;
  c.routeDigest = std::move(digest);
  c.twinRouteDigests.clear();
  return c;
}

bool EvidenceContext::sameKey(const EvidenceContext& o) const noexcept {
  // Every element of the key, each written injectively.
  return accountScope == o.accountScope && networkDigest == o.networkDigest && transport == o.transport &&
         proxy == o.proxy && routeDigest == o.routeDigest && engineId == o.engineId &&
         engineVersion == o.engineVersion && policyRevision == o.policyRevision && cpuClass == o.cpuClass &&
         cap.sameId(o.cap);
}

bool EvidenceContext::isMetered() const noexcept {
  // A known false wins even on a cellular transport.
  return metered.value_or(transport == Transport::cellular);
}
std::string EvidenceContext::toString() const { return "EvidenceContext(" + key() + ")"; }
std::size_t EvidenceContext::hash() const { return std::hash<std::string>{}(key()); }

bool isAccountScope(std::string_view s) noexcept { return autowire::isScope(s); }
bool isAccountScope(const value& v) noexcept {
  return v.is_string() && autowire::isScope(std::string_view(v.get_string()));
}

// Both overloads must keep the same format, so that an intent and an observation with equal epoch
// and sequence number name the same session. Epoch "ab" with number 7 gives "ab:7".
std::string evidenceSessionId(const AutoIntent& intent) {
  return intent.hostEpoch + ":" + std::to_string(intent.seq);
}
std::string evidenceSessionId(const AutoObservation& entry) {
  return entry.hostEpoch + ":" + std::to_string(entry.seq);
}

std::string autoLaneContextKey(const EvidenceContext& context, AutoLane lane) {
  if (lane == AutoLane::tcpPrimary) return context.key();
  // The context key goes in as a JSON string, not as a nested array, so laneKeyParts() has to
  // decode twice.
  array a{"lane-v1", wireName(lane), context.key()};
  return json::write(a);
}

// Decodes either form of key and returns a lane only for the wrapped one, which is recognised by
// its three elements and its tag. The inner text must itself be a context array. Text of neither
// form gives none.
std::optional<LaneKeyParts> optimizer_detail::laneKeyParts(std::string_view key) {
  auto outer = decodeArray(key);
  if (!outer) return std::nullopt;
  const array& a = *outer;
  if (a.size() == 3 && a[0].is_string() && a[0].get_string() == "lane-v1") {
    if (!a[1].is_string() || !a[2].is_string()) return std::nullopt;
    auto inner = decodeArray(a[2].get_string());
    if (!inner || !isContextParts(*inner)) return std::nullopt;
    return LaneKeyParts{std::move(*inner), std::string(a[1].get_string())};
  }
  if (isContextParts(a)) return LaneKeyParts{std::move(*outer), std::nullopt};
  return std::nullopt;
}

// Writes through the same json::write() as key(), so a rewritten key can match, as text, one built
// directly from a context.
std::string optimizer_detail::laneKeyOf(const array& parts, const std::optional<std::string>& lane) {
  std::string inner = json::write(parts);
  if (!lane) return inner;
  array a{"lane-v1", *lane, inner};
  return json::write(a);
}

std::optional<std::string> autoLaneNetworkKey(std::string_view key) {
  auto read = optimizer_detail::laneKeyParts(key);
  if (!read) return std::nullopt;
  // A digest has 32 hex characters, so "*" cannot be mistaken for one. Keys that differ only in
  // their route end up as the same text.
  read->parts[kKeyRouteDigestAt] = "*";
  return optimizer_detail::laneKeyOf(read->parts, read->lane);
}

std::optional<std::string> autoKeyWithCpuClass(std::string_view key, CpuCapacityClass cls) {
  if (cls == CpuCapacityClass::unknown) return std::nullopt;
  auto read = optimizer_detail::laneKeyParts(key);
  if (!read) return std::nullopt;
  const value& at = read->parts[kKeyCpuClassAt];
  // The class is only filled in, not replaced: a key at "unknown" can become "upTo4", but a key
  // already at "upTo4" gives none.
  if (!at.is_string() || at.get_string() != name(CpuCapacityClass::unknown)) return std::nullopt;
  read->parts[kKeyCpuClassAt] = name(cls);
  return optimizer_detail::laneKeyOf(read->parts, read->lane);
}

std::optional<std::string> autoKeyWithRouteDigest(std::string_view key, std::string_view from,
                                                  std::string_view to) {
  if (from == to) return std::nullopt;
  auto read = optimizer_detail::laneKeyParts(key);
  if (!read) return std::nullopt;
  const value& at = read->parts[kKeyRouteDigestAt];
  if (!at.is_string() || at.get_string() != from) return std::nullopt;
  read->parts[kKeyRouteDigestAt] = to;
  return optimizer_detail::laneKeyOf(read->parts, read->lane);
}

std::string optimizer_detail::keyedDigest(std::span<const std::uint8_t> secret, std::string_view text) {
  // The qb:: qualifier selects the function that takes a label, not this namespace's own function
  // of the same name.
  return qb::keyedDigest(secret, kEvidenceRouteLabel, text);
}

std::string evidenceRouteDigest(std::span<const std::uint8_t> secret, std::string_view serverId,
                                std::string_view route, std::string_view proxy) {
  // Writing the three texts as a JSON array keeps their borders: "ab" with "c" and "a" with "bc"
  // give different input, which plain joining would not.
  array a{serverId, route, proxy};
  return optimizer_detail::keyedDigest(secret, json::write(a));
}

}  // namespace qb

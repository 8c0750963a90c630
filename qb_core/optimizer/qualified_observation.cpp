/*
 * Turns evidence rows and their throughput witnesses into JSON and back, and decides whether a row
 * may count as evidence. Reading works from the inside out: each witness is parsed and tested for
 * plausibility alone, then the assembled row goes through rowDefect, which compares the witnesses
 * with the session, the session with its context, and returns the first defect found. Writing
 * leaves absent optionals out, and reading restores them as absent, which the round-trip
 * comparisons in rowDefect depend on. The remaining methods derive values from a row, such as
 * latency under load, adjusted copies, text and hashes, and leave the row itself unchanged.
 */
#include "qb_core/optimizer/qualified_observation.hpp"

#include <cfloat>
#include <cmath>

#include "qb_core/util/hash.hpp"
#include "qb_core/util/json_read.hpp"
#include "qb_core/util/json_write.hpp"
#include "qb_core/util/wire.hpp"

namespace qb {
namespace {

using boost::json::object;
using boost::json::value;

// Shortest steady part a witness needs in rowDefect: 1999 ms gives shortTransfer, 2000 ms passes.
// It is kept out of sane, so a short witness still parses and is refused with its own reason.
constexpr std::int64_t kMinSteadyMs = 2000;

// Plausible: steady part inside the transfer, 1 or 8 flows, a finite
// percentile.
bool sane(const ThroughputWitness& w) noexcept {
  if (w.bytes < 1 || w.bytes > ThroughputWitness::kMaxBytes || w.durationMs < 1) return false;
  if (w.steadyMs < 0 || w.steadyMs > w.durationMs) return false;
  // Steady bytes are a part of the total and need a steady time of at least 1 ms, since bytes over
  // no time give no rate. With 1000 bytes in all, a steady count of 1001 is refused.
  if (w.steadyBytes && (*w.steadyBytes < 1 || *w.steadyBytes > w.bytes || w.steadyMs < 1)) return false;
  if (w.flows != 1 && w.flows != 8) return false;
  if (w.rttSamples < 0 || w.rttLost < 0) return false;
  // The finite test is needed beside the sign test: NaN < 0.0 is false, so NaN would otherwise
  // pass, and a NaN never equals itself when witnesses are compared.
  if (w.rttP95Ms && (!std::isfinite(*w.rttP95Ms) || *w.rttP95Ms < 0.0)) return false;
  return true;
}

}  // namespace

// The enumerator's value is the index into the name table, so both must keep the same order and
// length. These names are also the stored form that fromMap reads back.
std::string_view name(WitnessDirection direction) noexcept {
  return kWitnessDirectionNames[static_cast<int>(direction)];
}
// Indexed by position like the directions: unknownCarrier has value 2 and takes the third name. A
// new reason needs its name at the same place in the table.
std::string_view name(EvidenceRejection rejection) noexcept {
  return kEvidenceRejectionNames[static_cast<int>(rejection)];
}

object ThroughputWitness::toMap() const {
  object m;
  m["direction"] = name(direction);
  m["bytes"] = bytes;
  m["durationMs"] = durationMs;
  m["steadyMs"] = steadyMs;
  if (steadyBytes) m["steadyBytes"] = *steadyBytes;
  m["flows"] = flows;
  if (dataPath) m["dataPath"] = qb::name(*dataPath);
  m["carrierChanged"] = carrierChanged;
  if (udpActive) m["udpActive"] = *udpActive;
  m["tunnelVerified"] = tunnelVerified;
  m["duringSetup"] = duringSetup;
  m["errored"] = errored;
  m["cutByCap"] = cutByCap;
  m["rttSamples"] = rttSamples;
  if (rttP95Ms) m["rttP95Ms"] = *rttP95Ms;
  // Zero is left out because fromMap starts from the default of 0, so the value survives the round
  // trip without being written.
  if (rttLost > 0) m["rttLost"] = rttLost;
  m["udpPathWaited"] = udpPathWaited;
  m["discovery"] = discovery;
  if (method) m["method"] = *method;
  return m;
}

// Works in three steps: read the required fields and give up if one is missing or out of range,
// fill in the optional ones, then let sane judge how the fields fit together. The range checks
// look at one field at a time, so a steady time longer than the duration is caught only by the
// last step.
std::optional<ThroughputWitness> ThroughputWitness::fromMap(const value& v) {
  const object* map = json::readObject(&v);
  if (!map) return std::nullopt;
  auto get = [&](std::string_view k) { return json::get(*map, k); };
  auto direction = json::readEnum<WitnessDirection>(get("direction"), kWitnessDirectionNames);
  auto bytes = autowire::wireInt(get("bytes"), 1, kMaxBytes);
  auto duration = autowire::wireInt(get("durationMs"), 1, kMaxMs);
  auto steady = autowire::wireInt(get("steadyMs"), 0, kMaxMs);
  // This range is wider than what is accepted in the end: 4 flows read fine here and are then
  // refused by sane, which takes only 1 or 8.
  auto flows = autowire::wireInt(get("flows"), 1, 64);
  auto carrierChanged = json::readBool(get("carrierChanged"));
  auto tunnelVerified = json::readBool(get("tunnelVerified"));
  auto duringSetup = json::readBool(get("duringSetup"));
  auto errored = json::readBool(get("errored"));
  auto cutByCap = json::readBool(get("cutByCap"));
  auto rttSamples = autowire::wireInt(get("rttSamples"), 0, kMaxMs);
  auto udpPathWaited = json::readBool(get("udpPathWaited"));
  auto discovery = json::readBool(get("discovery"));
  if (!direction || !bytes || !duration || !steady || !flows || !carrierChanged || !tunnelVerified ||
      !duringSetup || !errored || !cutByCap || !rttSamples || !udpPathWaited || !discovery)
    return std::nullopt;
  ThroughputWitness w;
  // A steady count or loss count that is present but unreadable refuses the whole witness, while
  // an absent one keeps its default. The path, UDP state, percentile and method below are more
  // lenient: an empty result from their readers just leaves the field unset.
  if (const value* sb = get("steadyBytes")) {
    w.steadyBytes = autowire::wireInt(sb, 1, kMaxBytes);
    if (!w.steadyBytes) return std::nullopt;
  }
  if (const value* lost = get("rttLost")) {
    auto read = autowire::wireInt(lost, 0, kMaxMs);
    if (!read) return std::nullopt;
    w.rttLost = *read;
  }
  w.direction = *direction;
  w.bytes = *bytes;
  w.durationMs = *duration;
  w.steadyMs = *steady;
  w.flows = *flows;
  w.dataPath = json::readEnum<EffectiveDataPath>(get("dataPath"), kEffectiveDataPathNames);
  w.carrierChanged = *carrierChanged;
  w.udpActive = json::readBool(get("udpActive"));
  w.tunnelVerified = *tunnelVerified;
  w.duringSetup = *duringSetup;
  w.errored = *errored;
  w.cutByCap = *cutByCap;
  w.rttSamples = *rttSamples;
  w.rttP95Ms = autowire::wireDouble(get("rttP95Ms"), DBL_MAX);
  w.udpPathWaited = *udpPathWaited;
  w.discovery = *discovery;
  w.method = autowire::wireText(get("method"), 32);
  if (!sane(w)) return std::nullopt;
  return w;
}

std::string ThroughputWitness::toString() const {
  return "ThroughputWitness(" + std::string(name(direction)) + ", " + std::to_string(bytes) + " B in " +
         std::to_string(durationMs) + " ms, " + std::to_string(flows) + " flows, " +
         (dataPath ? std::string(qb::name(*dataPath)) : std::string("unknown path")) + ")";
}

// Mixes the same fields that the defaulted equality compares. A field added to the struct joins
// equality by itself but has to be added here by hand; a value that equality ignores must not be
// mixed in.
std::size_t ThroughputWitness::hash() const noexcept {
  std::size_t h = hashOf(static_cast<int>(direction));
  h = hashMix(h, hashOf(bytes));
  h = hashMix(h, hashOf(durationMs));
  h = hashMix(h, hashOf(steadyMs));
  h = hashMix(h, hashOf(steadyBytes));
  h = hashMix(h, hashOf(flows));
  // An absent path mixes in a fixed constant, so this step takes place either way.
  h = hashMix(h, dataPath ? hashOf(static_cast<int>(*dataPath)) : 0x5bd1e995);
  h = hashMix(h, hashOf(carrierChanged));
  h = hashMix(h, hashOf(udpActive));
  h = hashMix(h, hashOf(tunnelVerified));
  h = hashMix(h, hashOf(duringSetup));
  h = hashMix(h, hashOf(errored));
  h = hashMix(h, hashOf(cutByCap));
  h = hashMix(h, hashOf(rttSamples));
  h = hashMix(h, hashOf(rttP95Ms));
  h = hashMix(h, hashOf(rttLost));
  h = hashMix(h, hashOf(udpPathWaited));
  h = hashMix(h, hashOf(discovery));
  return hashMix(h, hashOf(method));
}

std::string LoadedLatency::toString() const {
  return "LoadedLatency(" + std::to_string(samples) + " samples, p95 " + json::formatReal(p95Ms) + " ms)";
}

std::string QualifiedObservation::key() const { return evidenceSessionId(observation); }

std::string QualifiedObservation::sessionId() const {
  return observation.intent ? evidenceSessionId(*observation.intent) : std::string();
}

// Combines the directions that took samples. With 6 samples at 30 ms down and 5 at 42 ms up the
// result is 11 samples at 42 ms; with 4 and 5 samples the sum of 9 is too small and there is no
// result. The larger percentile is an upper pick, not the percentile of the pooled samples, which
// can't be computed from two summaries.
std::optional<LoadedLatency> QualifiedObservation::loadedLatency() const {
  LoadedLatency out;
  bool looked = false;
  for (const auto* w : {&download, &upload}) {
    // A direction without samples is skipped and does not spoil the other one, whereas samples
    // without a percentile end the whole calculation.
    if (!*w || (*w)->rttSamples == 0) continue;
    if (!(*w)->rttP95Ms) return std::nullopt;
    out.p95Ms = looked ? std::max(out.p95Ms, *(*w)->rttP95Ms) : *(*w)->rttP95Ms;
    out.samples += (*w)->rttSamples;
    looked = true;
  }
  if (!looked || out.samples < 10) return std::nullopt;
  return out;
}

object QualifiedObservation::_toMap() const {
  object m;
  m["context"] = context.toMap();
  m["observation"] = observation.toMap();
  if (capRevisionAtConnect) m["capRevisionAtConnect"] = *capRevisionAtConnect;
  if (download) m["download"] = download->toMap();
  if (upload) m["upload"] = upload->toMap();
  return m;
}

std::optional<QualifiedObservation> QualifiedObservation::_fromMap(const value& v) {
  const object* map = json::readObject(&v);
  if (!map) return std::nullopt;
  const value* obs = json::get(*map, "observation");
  const value* ctx = json::get(*map, "context");
  if (!obs || !ctx) return std::nullopt;
  auto observation = AutoObservation::fromMap(*obs);
  auto context = EvidenceContext::fromMap(*ctx);
  if (!observation || !context) return std::nullopt;
  QualifiedObservation row{std::move(*observation), std::move(*context), std::nullopt, std::nullopt,
                           std::nullopt};
  if (const value* rev = json::get(*map, "capRevisionAtConnect")) {
    // The kind is checked first because get_string requires the value to be a string.
    if (!rev->is_string()) return std::nullopt;
    row.capRevisionAtConnect = std::string(rev->get_string());
  }
  // A witness that is present but doesn't parse refuses the row. Dropping it instead would turn a
  // measured row into a passive one or one measured in a single direction.
  if (const value* d = json::get(*map, "download")) {
    row.download = ThroughputWitness::fromMap(*d);
    if (!row.download) return std::nullopt;
  }
  if (const value* u = json::get(*map, "upload")) {
    row.upload = ThroughputWitness::fromMap(*u);
    if (!row.upload) return std::nullopt;
  }
  // Runs last because the check compares the witnesses and the cap revision with the session and
  // context, so all parts must be in place.
  if (optimizer_detail::rowDefect(row)) return std::nullopt;
  return row;
}

// Compares the settings that took effect, not the measurements. Two rows without an effective
// profile count as equal on that point; if only one lacks it, they differ.
bool QualifiedObservation::_sameProfile(const QualifiedObservation& other) const {
  if (!context.sameKey(other.context) || observation.lane != other.observation.lane) return false;
  const auto& a = observation.effective;
  const auto& b = other.observation.effective;
  if (!a || !b) return !a && !b;
  return a->grantedConnections == b->grantedConnections && a->halfActive == b->halfActive &&
         a->qosSent == b->qosSent && a->udpAccelRequested == b->udpAccelRequested &&
         a->udpActive == b->udpActive && a->dataPath == b->dataPath && a->mtuApplied == b->mtuApplied;
}

// Takes both directions together, including absent ones: if the other row has no upload, the copy
// has none either. Session, context and cap revision stay those of this row.
QualifiedObservation QualifiedObservation::_withTransfersOf(const QualifiedObservation& other) const {
  QualifiedObservation row = *this;
  row.download = other.download;
  row.upload = other.upload;
  return row;
}

QualifiedObservation QualifiedObservation::_withCpuClass(CpuCapacityClass cls) const {
  if (context.cpuClass == cls) return *this;
  QualifiedObservation row = *this;
  row.context = context.withCpuClass(cls);
  return row;
}

std::string QualifiedObservation::toString() const {
  std::string lanePart = observation.lane ? std::string(wireName(*observation.lane)) : std::string("?");
  std::string granted = observation.effective && observation.effective->grantedConnections
                            ? std::to_string(*observation.effective->grantedConnections)
                            : std::string("?");
  // The download's flow count stands for both directions, since rowDefect refuses a row whose two
  // witnesses differ in flows.
  std::string kind = "passive";
  if (download)
    kind = std::to_string(download->flows) + " flows";
  else if (upload)
    kind = std::to_string(upload->flows) + " flows";
  return "QualifiedObservation(" + key() + ", " + lanePart + ", " + granted + " connections, " + kind + ")";
}

std::size_t QualifiedObservation::hash() const {
  std::size_t h = observation.hash();
  h = hashMix(h, context.hash());
  h = hashMix(h, hashOf(capRevisionAtConnect));
  h = hashMix(h, hashOf(download));
  return hashMix(h, hashOf(upload));
}

bool operator==(const QualifiedObservation& a, const QualifiedObservation& b) {
  return a.observation == b.observation && a.context == b.context &&
         a.capRevisionAtConnect == b.capRevisionAtConnect && a.download == b.download && a.upload == b.upload;
}

// The order of the checks matters twice: it decides which reason is reported for a row with
// several defects, and the early presence checks make the later dereferences valid. A row with one
// witness or none can pass, so downloadMissing and uploadMissing are not results of this function.
std::optional<EvidenceRejection> optimizer_detail::rowDefect(const QualifiedObservation& row) {
  using R = EvidenceRejection;
  const AutoObservation& o = row.observation;
  if (!o.accountScope) return R::noAccountScope;
  if (!o.effective) return R::noEffective;
  const EffectiveTunnelProfile& e = *o.effective;
  if (!e.dataPath) return R::unknownCarrier;
  if (!e.grantedConnections) return R::effectiveIncomplete;
  if (!isAccountScope(row.context.accountScope)) return R::noAccountScope;
  if (*o.accountScope != row.context.accountScope) return R::otherAccount;
  // Writes the context out, reads it back and requires an equal value. A context that would be
  // refused or altered by storage is thus caught before it is stored; the entry gets the same test
  // below.
  auto context = EvidenceContext::fromMap(row.context.toMap());
  if (!context || !(*context == row.context)) return R::invalidContext;
  auto entry = AutoObservation::fromMap(o.toMap());
  if (!entry || !(*entry == o)) return R::unreadableEntry;
  if (!e.halfActive || !e.udpActive) return R::effectiveIncomplete;
  if (!o.lane) return R::unknownLane;
  if (!o.intent) return R::noSessionIdentity;
  if (!o.observedAtMs) return R::noObservedTime;
  if (o.errorCode) return R::sessionErrored;
  // An absent reconnect count is treated as zero.
  if (o.reconnects.value_or(0) > 0) return R::sessionReconnected;
  // The direction must match the slot, so an upload witness filed as the download is invalid
  // however plausible its numbers are.
  if (row.download && (row.download->direction != WitnessDirection::download || !sane(*row.download)))
    return R::invalidWitness;
  if (row.upload && (row.upload->direction != WitnessDirection::upload || !sane(*row.upload)))
    return R::invalidWitness;
  if (row.download && row.upload && row.download->flows != row.upload->flows) return R::invalidWitness;

  const ThroughputWitness* witnesses[2] = {row.download ? &*row.download : nullptr,
                                           row.upload ? &*row.upload : nullptr};
  for (const ThroughputWitness* w : witnesses) {
    if (!w) continue;
    if (!w->dataPath || !w->udpActive) return R::unknownCarrier;
    // Both sides are known to be set by now, so a difference here is a real change of path or UDP
    // state and not a missing value.
    if (w->carrierChanged || w->dataPath != e.dataPath || w->udpActive != e.udpActive) return R::mixedCarrier;
  }
  // Tests one condition over both directions before the next condition is tried. If the download
  // ran during setup and the upload is a discovery sample, the reason is discoverySample. For a
  // passive row both pointers are null and each of these tests is false.
  auto any = [&](auto pred) {
    for (const ThroughputWitness* w : witnesses)
      if (w && pred(*w)) return true;
    return false;
  };
  if (any([](const ThroughputWitness& w) { return w.discovery; })) return R::discoverySample;
  if (any([](const ThroughputWitness& w) { return w.duringSetup; })) return R::setupOrRamp;
  if (any([](const ThroughputWitness& w) { return !w.tunnelVerified; })) return R::notThroughTunnel;
  if (any([](const ThroughputWitness& w) { return w.errored; })) return R::erroredTransfer;
  if (any([](const ThroughputWitness& w) { return w.cutByCap; })) return R::cutByCap;
  if (any([](const ThroughputWitness& w) { return w.steadyMs < kMinSteadyMs; })) return R::shortTransfer;
  if (row.capRevisionAtConnect != row.context.cap.revision) return R::capStale;
  return std::nullopt;
}

}  // namespace qb

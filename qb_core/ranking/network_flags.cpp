/*
 * Holds and stores what was learnt about a network, and moves its MTU part about separately from
 * the rest. One set of MTU fields can be tested, dated, cleared, copied or merged, so the
 * functions below name the fields one by one and have to stay in step when a field is added.
 * Writing leaves out most unset values; reading takes each key on its own, so one bad value costs
 * only that field, and then drops sizes that carry no date.
 */
#include "qb_core/ranking/network_flags.hpp"

#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

// A packet size from 500 to 1500, truncated.
std::optional<int> packetSize(const bj::value* v) {
  // The range is tested before the cast, so 1500.4 is refused while 1499.9 becomes 1499, and the
  // cast cannot overflow.
  auto n = json::readNumber(v);
  if (!n || *n < 500 || *n > 1500) return std::nullopt;
  return static_cast<int>(*n);
}

// An unset time leaves the key out altogether, which reads back as unset.
void putTime(bj::object& o, std::string_view key, const std::optional<MemoryTime>& t) {
  if (t) o[key] = formatIsoUtc(*t);
}

void putInt(bj::object& o, std::string_view key, const std::optional<int>& n) {
  if (n) o[key] = *n;
}

}  // namespace

// Repeats the eight MTU tests of hasMtu(). A new field worth storing must be added here too, or
// flags holding only that field would count as default.
bool NetworkFlags::isDefault() const noexcept {
  return !relayRequired && !proxyRequired && failedDirectStreak == 0 && !lastDirectCheck && !lastSweep &&
         !lastRelaySweep && !restricted && !noSniAt && !maxMtu && !measuredMax && !nextTrial &&
         !noTrialUntil && !pathToServerMtu && !pmtuSuspicious && !mtuEmergency && !mtuHostile;
}

bool NetworkFlags::hasMtu() const noexcept {
  return maxMtu || measuredMax || nextTrial || noTrialUntil || pathToServerMtu || pmtuSuspicious ||
         mtuEmergency || mtuHostile;
}

// nextTrial and mtuHostile have no time of their own, so flags holding only these give none here
// although hasMtu() is true.
std::optional<MemoryTime> NetworkFlags::mtuSeen() const {
  return laterOf(laterOf(laterOf(maxMtuVerifiedAt, measuredAt), laterOf(pathToServerMtuAt, pmtuSuspiciousAt)),
                 mtuEmergencyAt);
}

// Resets the same thirteen fields that mtuCopy() copies; the relay, proxy, sweep and
// restricted-route knowledge stays.
void NetworkFlags::clearMtu() noexcept {
  maxMtu.reset();
  maxMtuVerifiedAt.reset();
  measuredMax.reset();
  measuredAt.reset();
  nextTrial.reset();
  noTrialUntil.reset();
  pathToServerMtu.reset();
  pathToServerMtuAt.reset();
  pmtuSuspicious = false;
  pmtuSuspiciousAt.reset();
  mtuEmergency = false;
  mtuEmergencyAt.reset();
  mtuHostile = false;
}

// A three-way merge, field by field. With a baseline maxMtu of 1400, a source still at 1400 leaves
// the present value, say 1380, alone, while a source at 1300 overwrites it. A value the source has
// cleared also differs from the baseline, so the clearing is carried over as well.
void NetworkFlags::takeMtuFrom(const NetworkFlags& source, const NetworkFlags& baseline) {
  auto take = [&](auto member) {
    if (source.*member != baseline.*member) this->*member = source.*member;
  };
  take(&NetworkFlags::maxMtu);
  take(&NetworkFlags::maxMtuVerifiedAt);
  take(&NetworkFlags::measuredMax);
  take(&NetworkFlags::measuredAt);
  take(&NetworkFlags::nextTrial);
  take(&NetworkFlags::noTrialUntil);
  take(&NetworkFlags::pmtuSuspicious);
  take(&NetworkFlags::pmtuSuspiciousAt);
  take(&NetworkFlags::mtuEmergency);
  take(&NetworkFlags::mtuEmergencyAt);
  take(&NetworkFlags::mtuHostile);
}

// Starts from default flags, so whatever is not copied here has its default value in the result.
NetworkFlags NetworkFlags::mtuCopy() const {
  NetworkFlags f;
  f.maxMtu = maxMtu;
  f.maxMtuVerifiedAt = maxMtuVerifiedAt;
  f.measuredMax = measuredMax;
  f.measuredAt = measuredAt;
  f.nextTrial = nextTrial;
  f.noTrialUntil = noTrialUntil;
  f.pathToServerMtu = pathToServerMtu;
  f.pathToServerMtuAt = pathToServerMtuAt;
  f.pmtuSuspicious = pmtuSuspicious;
  f.pmtuSuspiciousAt = pmtuSuspiciousAt;
  f.mtuEmergency = mtuEmergency;
  f.mtuEmergencyAt = mtuEmergencyAt;
  f.mtuHostile = mtuHostile;
  return f;
}

bj::object NetworkFlags::toJson() const {
  bj::object o;
  o["relayRequired"] = relayRequired;
  o["proxyRequired"] = proxyRequired;
  o["failedDirectStreak"] = failedDirectStreak;
  // Written even when unset, then as null, unlike the other times, whose keys are left out.
  o["lastDirectCheck"] = memoryTimeJson(lastDirectCheck);
  putInt(o, "maxMtu", maxMtu);
  putTime(o, "maxMtuVerifiedAt", maxMtuVerifiedAt);
  putInt(o, "measuredMax", measuredMax);
  putTime(o, "measuredAt", measuredAt);
  putInt(o, "nextTrial", nextTrial);
  putTime(o, "noTrialUntil", noTrialUntil);
  putInt(o, "pathToServerMtu", pathToServerMtu);
  putTime(o, "pathToServerMtuAt", pathToServerMtuAt);
  // A false flag is left out, as a missing key reads back as false.
  if (pmtuSuspicious) o["pmtuSuspicious"] = true;
  putTime(o, "pmtuSuspiciousAt", pmtuSuspiciousAt);
  if (mtuEmergency) o["mtuEmergency"] = true;
  putTime(o, "mtuEmergencyAt", mtuEmergencyAt);
  if (mtuHostile) o["mtuHostile"] = true;
  putTime(o, "lastSweep", lastSweep);
  putTime(o, "lastRelaySweep", lastRelaySweep);
  if (restricted) o["restricted"] = restricted->toJson();
  putTime(o, "noSniAt", noSniAt);
  return o;
}

NetworkFlags NetworkFlags::fromJson(const bj::value* v) {
  NetworkFlags f;
  const bj::object* map = json::readObject(v);
  if (!map) return f;
  auto time = [&](std::string_view key) { return readMemoryTime(json::get(*map, key)); };
  f.relayRequired = json::isTrue(json::get(*map, "relayRequired"));
  f.proxyRequired = json::isTrue(json::get(*map, "proxyRequired"));
  f.pmtuSuspicious = json::isTrue(json::get(*map, "pmtuSuspicious"));
  f.mtuEmergency = json::isTrue(json::get(*map, "mtuEmergency"));
  f.mtuHostile = json::isTrue(json::get(*map, "mtuHostile"));
  // A missing, zero or negative streak keeps the default 0, so the count never goes below zero.
  if (auto n = json::readNumber(json::get(*map, "failedDirectStreak")); n && *n > 0)
    f.failedDirectStreak = json::readTruncated(json::get(*map, "failedDirectStreak")).value_or(0);
  f.maxMtu = packetSize(json::get(*map, "maxMtu"));
  f.measuredMax = packetSize(json::get(*map, "measuredMax"));
  f.nextTrial = packetSize(json::get(*map, "nextTrial"));
  f.pathToServerMtu = packetSize(json::get(*map, "pathToServerMtu"));
  f.lastDirectCheck = time("lastDirectCheck");
  f.lastSweep = time("lastSweep");
  f.lastRelaySweep = time("lastRelaySweep");
  f.maxMtuVerifiedAt = time("maxMtuVerifiedAt");
  f.measuredAt = time("measuredAt");
  f.noTrialUntil = time("noTrialUntil");
  f.pathToServerMtuAt = time("pathToServerMtuAt");
  f.pmtuSuspiciousAt = time("pmtuSuspiciousAt");
  f.mtuEmergencyAt = time("mtuEmergencyAt");
  f.noSniAt = time("noSniAt");
  if (const bj::value* r = json::get(*map, "restricted")) f.restricted = RestrictedRoute::fromJson(*r);
  // A size without the time it was learnt cannot age: not kept.
  if (!f.maxMtuVerifiedAt) f.maxMtu.reset();
  // These resets must follow the reading of both sizes and times above. nextTrial has no paired
  // time and is kept as read.
  if (!f.pathToServerMtuAt) f.pathToServerMtu.reset();
  if (!f.measuredAt) f.measuredMax.reset();
  return f;
}

}  // namespace qb

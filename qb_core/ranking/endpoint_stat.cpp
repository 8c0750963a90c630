/*
 * Converts an endpoint's record to and from JSON and finds when it was last seen. Reading is
 * lenient: an unusable field falls back to its default and an unusable sample is skipped, so one
 * bad value does not cost the whole stat. Only a value that is not an object yields none.
 */
#include "qb_core/ranking/endpoint_stat.hpp"

#include <boost/json/array.hpp>
#include <cmath>

#include "qb_core/util/json_array.hpp"
#include "qb_core/util/json_read.hpp"

namespace qb {
namespace {

namespace bj = boost::json;

// Missing, non-numeric and negative values all become 0, so the counts that feed the ranker's
// success rate cannot go below zero.
std::int64_t count(const bj::value* v) {
  auto n = json::readNumber(v);
  if (!n || *n < 0) return 0;
  return json::readTruncated(v).value_or(0);
}

template <class T>
std::vector<T> lastFive(std::vector<T> list) {
  // Erases from the front, so the samples at the end of the list survive: seven entries lose their
  // first two.
  if (list.size() > EndpointStat::kMaxSamples)
    list.erase(list.begin(), list.end() - EndpointStat::kMaxSamples);
  return list;
}

std::vector<std::int64_t> millis(const bj::value* v) {
  std::vector<std::int64_t> out;
  if (const bj::array* list = json::readArray(v))
    for (const bj::value& e : *list) {
      auto n = json::readNumber(&e);
      auto whole = json::readTruncated(&e);
      if (n && *n >= 0 && whole) out.push_back(*whole);
    }
  // Trimmed after filtering, so unusable entries do not take up any of the places.
  return lastFive(std::move(out));
}

std::vector<double> reals(const bj::value* v) {
  std::vector<double> out;
  if (const bj::array* list = json::readArray(v))
    for (const bj::value& e : *list) {
      auto n = json::readNumber(&e);
      if (n && *n >= 0) out.push_back(*n);
    }
  return lastFive(std::move(out));
}

}  // namespace

std::optional<MemoryTime> EndpointStat::lastSeen() const {
  return laterOf(laterOf(lastOk, lastFail), lastTcp);
}

bj::object EndpointStat::toJson() const {
  bj::object o;
  o["ok"] = ok;
  o["fail"] = fail;
  o["lastOk"] = memoryTimeJson(lastOk);
  o["lastFail"] = memoryTimeJson(lastFail);
  // Left out when unset, while lastOk and lastFail are written in either case.
  if (lastTcp) o["lastTcp"] = memoryTimeJson(lastTcp);
  o["tcpMs"] = json::arrayOf(tcpMs);
  o["handshakeMs"] = json::arrayOf(handshakeMs);
  o["lastErrorClass"] = name(lastErrorClass);
  if (!rttMs.empty()) o["rttMs"] = json::arrayOf(rttMs);
  if (!stallsPh.empty()) {
    bj::array list;
    // Rounded to two decimals, 1.236 becoming 1.24, so a stat read back can differ slightly from
    // the one saved.
    for (double s : stallsPh) list.emplace_back(std::round(s * 100) / 100);
    o["stallsPh"] = std::move(list);
  }
  return o;
}

std::optional<EndpointStat> EndpointStat::fromJson(const bj::value& v) {
  const bj::object* map = v.if_object();
  if (!map) return std::nullopt;
  // An empty object still gives a stat, with zero counts and no dates; EndpointMemory then drops
  // it for having no last-seen time.
  EndpointStat s;
  s.ok = count(json::get(*map, "ok"));
  s.fail = count(json::get(*map, "fail"));
  s.lastOk = readMemoryTime(json::get(*map, "lastOk"));
  s.lastFail = readMemoryTime(json::get(*map, "lastFail"));
  s.lastTcp = readMemoryTime(json::get(*map, "lastTcp"));
  s.tcpMs = millis(json::get(*map, "tcpMs"));
  s.handshakeMs = millis(json::get(*map, "handshakeMs"));
  s.rttMs = millis(json::get(*map, "rttMs"));
  s.stallsPh = reals(json::get(*map, "stallsPh"));
  s.lastErrorClass = json::readEnum<ErrorClass>(json::get(*map, "lastErrorClass"), kErrorClassNames)
                         .value_or(ErrorClass::none);
  return s;
}

}  // namespace qb

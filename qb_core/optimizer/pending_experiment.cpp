// The pending experiment record: its stored map form and whether its
// witnesses can become evidence.

#include "qb_core/optimizer/pending_experiment.hpp"

#include <boost/json/serialize.hpp>

#include "qb_core/util/wire.hpp"

namespace qb {

namespace bj = boost::json;

// Optional fields are left out when unset, never written as null, which is the form tryParse
// expects. The fixed insertion order also matters: hash and equality compare the serialized text
// of this map.
bj::object PendingExperiment::toMap() const {
  bj::object m;
  m["sessionId"] = sessionId;
  m["planId"] = planId;
  m["contextKey"] = contextKey;
  m["purpose"] = name(purpose);
  if (download) m["download"] = download->toMap();
  if (upload) m["upload"] = upload->toMap();
  if (capRevisionAtConnect) m["capRevisionAtConnect"] = *capRevisionAtConnect;
  m["atMs"] = atMs;
  m["userStarted"] = userStarted;
  return m;
}

// Reads the form toMap writes and gives nothing if a required field is missing or out of bounds.
// An absent witness or cap revision is accepted and stays unset, so a record that parses may still
// fail usable().
std::optional<PendingExperiment> PendingExperiment::tryParse(const bj::value& v) {
  using namespace autowire;
  const bj::object* m = v.if_object();
  if (!m) return std::nullopt;
  PendingExperiment p;
  auto session = wireText(m->if_contains("sessionId"), 128);
  auto plan = wireText(m->if_contains("planId"), 128);
  auto key = wireText(m->if_contains("contextKey"), 4096);
  auto purpose = wireEnum<AutoExperimentPurpose>(m->if_contains("purpose"), kAutoExperimentPurposeNames);
  auto at = wireInt(m->if_contains("atMs"), 0, kMaxSafeInt);
  const bj::value* user = m->if_contains("userStarted");
  if (!session || !plan || !key || !purpose || !at || !user || !user->is_bool()) return std::nullopt;
  // A cap revision that is present must be a string of at most 32 bytes: 32 pass, 33 reject the
  // whole record, and so does a stored null.
  if (const bj::value* cap = m->if_contains("capRevisionAtConnect")) {
    if (!cap->is_string() || cap->get_string().size() > 32) return std::nullopt;
    p.capRevisionAtConnect = std::string(cap->get_string());
  }
  // A witness that is there but does not read spoils the whole record.
  for (auto [field, slot] : {std::pair{"download", &p.download}, std::pair{"upload", &p.upload}}) {
    const bj::value* w = m->if_contains(field);
    if (!w) continue;
    *slot = ThroughputWitness::fromMap(*w);
    if (!*slot) return std::nullopt;
  }
  // The texts are moved out only after every check has passed, so no half-filled record is
  // returned.
  p.sessionId = std::move(*session);
  p.planId = std::move(*plan);
  p.contextKey = std::move(*key);
  p.purpose = *purpose;
  p.atMs = *at;
  p.userStarted = user->get_bool();
  return p;
}

// Both directions must be present and have run with the same number of flows. The presence test
// comes first because the loop dereferences both witnesses. One failing witness rules out the
// pair.
bool PendingExperiment::usable() const {
  if (!download || !upload || download->flows != upload->flows) return false;
  for (const ThroughputWitness* w : {&*download, &*upload}) {
    if (w->discovery || w->errored || w->cutByCap || w->carrierChanged || w->duringSetup ||
        !w->tunnelVerified)
      return false;
    // The steady part must last at least two seconds: 1999 ms fails, 2000 ms passes. It must also
    // have carried bytes, with the data path and UDP state filled in.
    if (w->steadyMs < 2'000 || !w->steadyBytes || !w->dataPath || !w->udpActive) return false;
  }
  return true;
}

std::string PendingExperiment::toString() const {
  return "PendingExperiment(" + sessionId + ", " + std::string(name(purpose)) + ")";
}

// Hashes the same text that equality compares, so equal records have equal hashes. A field added
// to the struct counts in neither until toMap writes it.
std::size_t PendingExperiment::hash() const { return std::hash<std::string>()(bj::serialize(toMap())); }

bool operator==(const PendingExperiment& a, const PendingExperiment& b) {
  return bj::serialize(a.toMap()) == bj::serialize(b.toMap());
}

}  // namespace qb

/*
 * Orders the allowed ports for the next connection by what TCP sessions on the same network
 * showed. Records are sorted oldest first, so that later ones overwrite earlier ones in the lookup
 * maps, and then ports are added in passes from most to least promising.
 */
#include <algorithm>
#include <map>

#include "qb_core/tuning/auto_tuner.hpp"

namespace qb {
namespace {

constexpr std::chrono::hours kPortMemory{24};

int portOfRecord(const DiagnosticsEntry& e) { return e.port ? static_cast<int>(*e.port) : 443; }
bool isRecentRecord(const DiagnosticsEntry& e, MillisTime now) { return now - e.time < kPortMemory; }
bool isBadRecord(const DiagnosticsEntry& e) { return e.failed || e.reconnects >= 2; }

}  // namespace

std::vector<int> AutoTuner::portOrder(const NetworkFingerprint& fingerprint, const History& entries,
                                      MillisTime now, const std::vector<int>& allowed,
                                      const std::optional<std::string>& serverId) {
  const std::string network = fingerprint.id();
  std::vector<const DiagnosticsEntry*> same;
  for (const DiagnosticsEntry& e : entries)
    if (e.fingerprint.id() == network && (!e.transport || *e.transport == "tcp")) same.push_back(&e);
  std::stable_sort(same.begin(), same.end(),
                   [](const DiagnosticsEntry* a, const DiagnosticsEntry* b) { return a->time < b->time; });

  std::vector<const DiagnosticsEntry*> history;
  if (serverId)
    for (const DiagnosticsEntry* e : same)
      if (e->serverId == serverId) history.push_back(e);
  // A server without records of its own borrows the whole network's history. Probes below use the
  // whole network in either case.
  if (history.empty()) history = same;

  std::map<int, const DiagnosticsEntry*> newestOfPort;
  for (const DiagnosticsEntry* e : history) newestOfPort[portOfRecord(*e)] = e;
  auto isBadPort = [&](int port) {
    auto it = newestOfPort.find(port);
    return it != newestOfPort.end() && isRecentRecord(*it->second, now) && isBadRecord(*it->second);
  };

  std::map<int, std::optional<DiagnosticsEntry::Millis>> probes;
  for (const DiagnosticsEntry* e : same)
    if (isRecentRecord(*e, now))
      for (const auto& [port, ms] : e->portProbes) probes[static_cast<int>(port)] = ms;
  auto probeFailed = [&](int port) {
    auto it = probes.find(port);
    return it != probes.end() && !it->second;
  };

  std::optional<int> lastGood;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (isBadRecord(**it)) continue;
    int port = portOfRecord(**it);
    // The record may be of any age, but its port must not have turned bad within the last 24
    // hours.
    if (!isBadPort(port)) {
      lastGood = port;
      break;
    }
  }

  std::vector<int> out;
  // Ignores ports not allowed or already listed, so the passes below may overlap freely.
  auto add = [&](int port) {
    if (std::find(allowed.begin(), allowed.end(), port) == allowed.end()) return;
    if (std::find(out.begin(), out.end(), port) != out.end()) return;
    out.push_back(port);
  };
  auto usable = [&](int port) { return !isBadPort(port) && !probeFailed(port); };

  if (lastGood) add(*lastGood);
  if (usable(443)) add(443);
  std::vector<int> probed;
  for (int port : allowed)
    if (usable(port) && probes.count(port)) probed.push_back(port);
  // Dereferencing is valid because usable() has already excluded probes without a time.
  std::stable_sort(probed.begin(), probed.end(), [&](int a, int b) { return *probes[a] < *probes[b]; });
  for (int port : probed) add(port);
  for (int port : allowed)
    if (usable(port)) add(port);
  for (int port : allowed)
    if (!isBadPort(port)) add(port);
  // Bad ports go last but are never dropped. With 443, 8443 and 993 allowed, one record (443,
  // failed an hour ago) and probes of 40 ms for 8443 and 25 ms for 993, the order is 993, 8443,
  // 443.
  for (int port : allowed) add(port);
  return out;
}

}  // namespace qb

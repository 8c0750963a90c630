/*
 * Picks the next entry to try and the wait before it from a few counters held in one object. Both
 * nextEndpoint and nextAttempt go through nextDelay, which counts the attempt, grows the backoff
 * step and draws the jitter. In endpoint mode a cursor walks the list that cycle builds anew on
 * each call, while in server-pair mode the attempt count itself picks the server. A reset after a
 * connection clears the counters and may reorder or narrow that list, so it shapes the calls that
 * follow.
 */
#include "helper/engine/policy/reconnect_policy.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "qb_core/util/hash.hpp"

namespace qb::helper {
namespace {

constexpr std::int64_t kBaseMs = 1'000;
constexpr std::int64_t kCapMs = 180'000;
constexpr double kJitterMax = 0.999999;

std::int64_t baseMs(std::int64_t step) noexcept {
  std::int64_t base = kBaseMs;
  // Stopping at the cap keeps a large step from overflowing: step 7 gives 128000, step 8 doubles
  // to 256000 and is cut to 180000.
  for (std::int64_t i = 0; i < step && base < kCapMs; ++i) base *= 2;
  return std::min(base, kCapMs);
}

// The list with `entry` moved to its front, when it is in it.
void moveToFront(std::vector<ReconnectEndpoint>& list, const ReconnectEndpoint& entry) {
  // The rotation keeps the order of the other entries: moving C in A, B, C gives C, A, B.
  auto it = std::find(list.begin(), list.end(), entry);
  if (it != list.end()) std::rotate(list.begin(), it, it + 1);
}

}  // namespace

// ---- ReconnectEndpoint

ReconnectEndpoint ReconnectEndpoint::fromServer(const VpnServer& server) {
  return ReconnectEndpoint{server.id, server.host, server.tlsName.value_or(server.host), server.port, false};
}

VpnServer ReconnectEndpoint::server() const {
  VpnServer s;
  s.id = serverId;
  s.host = dial;
  s.port = port;
  s.label = serverId;
  return s;
}

std::string ReconnectEndpoint::toString() const {
  return "ReconnectEndpoint(" + serverId + ", " + dial + ":" + std::to_string(port) +
         (relay ? ", relay" : "") + ")";
}

// Mixes the same five fields that the defaulted equality compares, so equal entries hash alike; a
// field left out of equality must stay out of here too.
std::size_t ReconnectEndpoint::hash() const noexcept {
  std::size_t h = hashOf(serverId);
  h = hashMix(h, hashOf(dial));
  h = hashMix(h, hashOf(tlsName));
  h = hashMix(h, hashOf(port));
  return hashMix(h, hashOf(relay));
}

// ---- delays

double randomJitter() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

std::int64_t retryDelayMs(std::int64_t step, double jitter) noexcept {
  const std::int64_t base = baseMs(step);
  double x = jitter;
  // NaN needs its own test because it fails both comparisons and would reach the integer cast
  // below.
  if (std::isnan(x) || x < 0) x = 0;
  if (x >= 1) x = kJitterMax;
  // With base 1000 and jitter 0.5 the cut is 100, giving 900; the largest jitter cuts 199, giving
  // 801.
  return base - static_cast<std::int64_t>(std::floor(static_cast<double>(base) * x / 5));
}

std::chrono::milliseconds retryDelay(std::int64_t step, double jitter) noexcept {
  return std::chrono::milliseconds(retryDelayMs(step, jitter));
}

// ---- ReconnectPolicy

ReconnectPolicy::ReconnectPolicy(VpnServer primary, VpnServer fallback, JitterSource jitter)
    : _primary(std::move(primary)), _fallback(std::move(fallback)), _jitter(std::move(jitter)) {
  // Calling an empty std::function throws, so nextDelay relies on this default.
  if (!_jitter) _jitter = randomJitter;
}

ReconnectPolicy::ReconnectPolicy(VpnServer primary, VpnServer fallback, JitterSource jitter,
                                 std::vector<ReconnectEndpoint> direct, std::vector<ReconnectEndpoint> relays)
    : ReconnectPolicy(std::move(primary), std::move(fallback), std::move(jitter)) {
  _direct = std::move(direct);
  _relays = std::move(relays);
}

ReconnectPolicy ReconnectPolicy::endpoints(const std::vector<ReconnectEndpoint>& entries,
                                           JitterSource jitter) {
  if (entries.empty()) throw std::invalid_argument("endpoints: must not be empty");
  std::vector<ReconnectEndpoint> direct;
  std::vector<ReconnectEndpoint> relays;
  for (const ReconnectEndpoint& e : entries) (e.relay ? relays : direct).push_back(e);

  // The check for an empty list above guarantees that one of the two fronts exists.
  const ReconnectEndpoint& first = direct.empty() ? relays.front() : direct.front();
  const ReconnectEndpoint* other = nullptr;
  // Looks for a different server id, direct entries first; if all entries share one server, the
  // fallback equals the primary.
  for (const auto* list : {&direct, &relays}) {
    for (const ReconnectEndpoint& e : *list)
      if (e.serverId != first.serverId) {
        other = &e;
        break;
      }
    if (other) break;
  }
  // Both servers are copied out before the lists are moved, since first and other point into them.
  VpnServer primary = first.server();
  VpnServer fallback = (other ? *other : first).server();
  return ReconnectPolicy(std::move(primary), std::move(fallback), std::move(jitter), std::move(direct),
                         std::move(relays));
}

std::vector<ReconnectEndpoint> ReconnectPolicy::attemptOrder() const {
  if (!endpointMode())
    return {ReconnectEndpoint::fromServer(_primary), ReconnectEndpoint::fromServer(_fallback)};
  std::vector<ReconnectEndpoint> order = *_direct;
  order.insert(order.end(), _relays->begin(), _relays->end());
  return order;
}

std::vector<ReconnectEndpoint> ReconnectPolicy::cycle() const {
  if (!endpointMode()) return {};
  // Testing this before _directOnly keeps the cycle from being empty, which the modulo in
  // nextEndpoint depends on.
  if (_direct->empty()) return *_relays;
  if (_directOnly) return *_direct;
  return attemptOrder();
}

std::chrono::milliseconds ReconnectPolicy::nextDelay() {
  ++_attempts;
  const std::int64_t step = _backoffStep;
  // The delay uses the step from before this increment, so the first wait starts from 1 s; the
  // step stops growing at 8.
  if (baseMs(step) < kCapMs) ++_backoffStep;
  return retryDelay(step, _jitter());
}

ReconnectStep ReconnectPolicy::nextEndpoint() {
  if (!endpointMode()) {
    ReconnectAttempt attempt = nextAttempt();
    return {attempt.delay, ReconnectEndpoint::fromServer(attempt.server)};
  }
  const std::vector<ReconnectEndpoint> entries = cycle();
  const auto n = static_cast<std::int64_t>(entries.size());
  // The cursor is not wrapped when it grows, so it is fitted to the current list length here:
  // cursor 4 over 3 entries gives index 1.
  ReconnectEndpoint entry = entries[static_cast<std::size_t>(((_cursor % n) + n) % n)];
  ++_cursor;
  return {nextDelay(), std::move(entry)};
}

ReconnectAttempt ReconnectPolicy::nextAttempt() {
  if (endpointMode()) {
    ReconnectStep step = nextEndpoint();
    return {step.delay, step.endpoint.server()};
  }
  // Read before nextDelay increments it: counts 0 and 1 give the primary, 2 and 3 the fallback, 4
  // the primary again.
  const std::int64_t before = _attempts;
  const std::chrono::milliseconds delay = nextDelay();
  return {delay, (before / 2) % 2 == 1 ? _fallback : _primary};
}

ReconnectEndpoint ReconnectPolicy::skipEndpoint() {
  // Only the backoff step is restored; the attempt count and the cursor still advance, so a skip
  // uses up a turn.
  const std::int64_t step = _backoffStep;
  ReconnectEndpoint entry = nextEndpoint().endpoint;
  _backoffStep = step;
  return entry;
}

void ReconnectPolicy::reset(const std::optional<ReconnectEndpoint>& connected) {
  _attempts = 0;
  _backoffStep = 0;
  _cursor = 0;
  if (!endpointMode() || !connected) return;
  // With direct A and relays R1, R2, a connection over R2 makes the cycle A, R2, R1, unless
  // _directOnly was already set, which is not undone here.
  moveToFront(connected->relay ? *_relays : *_direct, *connected);
  if (!connected->relay) _directOnly = true;
}

void ReconnectPolicy::restartBackoff() noexcept { _backoffStep = 0; }

}  // namespace qb::helper

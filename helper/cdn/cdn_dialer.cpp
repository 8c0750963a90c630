/*
 * Finds a lane by racing connection attempts over planned targets, and remembers the target that
 * worked. While no winner is known, open() lets one caller search and the others wait for its
 * outcome. _open tries the winner first, then hands the stages from planLaneStages one by one to
 * raceLanes. The attempts of a race share a RaceState and may outlive it, so a lane that comes too
 * late is closed by whoever receives it. Nothing is locked: the coroutines must not run
 * concurrently.
 */
#include "helper/cdn/cdn_dialer.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <set>

#include "helper/cdn/deadline.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::helper {

namespace asio = boost::asio;

namespace {

// Either status ends the search: _open skips the remaining stages and open() keeps the error for
// all later calls.
bool isRefusal(const LaneError& e) { return e.status() == 403 || e.status() == 404; }

LaneTarget makeTarget(const CdnEndpoint& ep, std::string host, std::string edge, int port,
                      const char* stage) {
  LaneTarget t;
  t.serverId = ep.serverId;
  t.host = std::move(host);
  t.edge = std::move(edge);
  t.port = port;
  t.path = ep.path;
  t.token = ep.token;
  t.stage = stage;
  return t;
}

// Closes a lane without making the caller wait, also from a completion handler, which cannot
// await.
void closeLater(const asio::any_io_executor& ex, std::shared_ptr<WsLane> lane) {
  rt::spawn(ex, [lane]() -> asio::awaitable<void> { co_await lane->close(); });
}

// Shared by raceLanes, its timer and every attempt. `decided` is set together with the completion
// of `decision`, and callers test it first so that this happens once. `running` counts attempts
// that have not reported yet.
struct RaceState {
  std::size_t total = 0;
  std::size_t started = 0;
  int running = 0;
  bool decided = false;
  bool over = false;
  std::vector<LaneError> errors;
  rt::Completer<std::shared_ptr<WsLane>> decision;
  rt::Notifier changed;

  void decide(std::shared_ptr<WsLane> lane) {
    decided = true;
    decision.complete(std::move(lane));
    changed.notifyAll();
  }
  void fail(LaneError e) {
    decided = true;
    decision.fail(std::make_exception_ptr(std::move(e)));
    changed.notifyAll();
  }
  void settleFailureIfSpent() {
    // Failure needs every target started and none running. If two of three targets have failed but
    // the third has not started, the race goes on.
    if (!decided && running == 0 && started == total) fail(bestLaneError(errors));
  }
};

// Lets a decision cut the stagger pause short.
asio::awaitable<void> untilDecided(std::shared_ptr<RaceState> st) {
  while (!st->decided) co_await st->changed.wait();
}

asio::awaitable<void> raceAttempt(std::shared_ptr<RaceState> st, LaneTarget target, Log log,
                                  LaneAttempt attempt) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<WsLane> lane;
  std::optional<LaneError> error;
  try {
    lane = co_await attempt(target);
  } catch (const LaneError& e) {
    error = e;
  } catch (const std::exception& e) {
    log.info(target.toString() + ": " + e.what());
    // Gets no status, so bestLaneError prefers an error that carries one.
    st->errors.emplace_back(std::string("WSS CDN: ") + e.what());
  }
  if (lane) {
    // Another lane won or the time ran out, so this one has no taker.
    if (st->decided || st->over) {
      closeLater(ex, lane);
    } else {
      log.info(target.toString() + ": up");
      st->decide(lane);
    }
  } else if (error) {
    log.info(target.toString() + ": " + error->message());
    st->errors.push_back(*error);
  }
  // The error is stored before this, so the last attempt to fail is included when the race picks
  // the error to report.
  --st->running;
  st->settleFailureIfSpent();
}

}  // namespace

std::vector<std::vector<LaneTarget>> planLaneStages(const std::vector<std::string>& edgeIps,
                                                    const CdnEndpoint& endpoint,
                                                    const ResolvedHosts& resolved,
                                                    const std::optional<CdnRoute>& route) {
  auto addressesOf = [&](const std::string& host) -> const std::vector<std::string>* {
    auto it = resolved.find(host);
    return it == resolved.end() ? nullptr : &it->second;
  };
  // Index 0 is the remembered route, 1 the resolved names, 2 the edge addresses.
  std::vector<std::vector<LaneTarget>> raw(3);
  // A remembered route counts only for the same server and while its host is still listed.
  if (route && route->serverId == endpoint.serverId &&
      std::find(endpoint.hosts.begin(), endpoint.hosts.end(), route->host) != endpoint.hosts.end()) {
    // A route without an edge address falls back to the first resolved address of its host;
    // without one the stage stays empty.
    std::optional<std::string> edge = route->edge;
    if (!edge) {
      auto* addrs = addressesOf(route->host);
      if (addrs && !addrs->empty()) edge = addrs->front();
    }
    if (edge) raw[0].push_back(makeTarget(endpoint, route->host, *edge, route->port, "route"));
  }
  for (const auto& host : endpoint.hosts) {
    auto* addrs = addressesOf(host);
    if (!addrs) continue;
    // Takes at most two addresses per host, each with every port: two hosts with two addresses and
    // two ports give eight targets.
    for (std::size_t i = 0; i < addrs->size() && i < 2; ++i)
      for (int port : endpoint.ports) raw[1].push_back(makeTarget(endpoint, host, (*addrs)[i], port, "dns"));
  }
  if (!endpoint.hosts.empty() && !endpoint.ports.empty()) {
    // Hosts are dealt out in turn: with two hosts, edges 0 to 4 get hosts 0, 1, 0, 1, 0. Only the
    // first port is used.
    for (std::size_t i = 0; i < edgeIps.size(); ++i)
      raw[2].push_back(makeTarget(endpoint, endpoint.hosts[i % endpoint.hosts.size()], edgeIps[i],
                                  endpoint.ports.front(), "edge"));
  }
  // One set spans all stages, so a target stays only in the earliest stage that has it. Empty
  // stages are dropped, because raceLanes rejects an empty list.
  std::set<std::string> seen;
  std::vector<std::vector<LaneTarget>> stages;
  for (auto& stage : raw) {
    std::vector<LaneTarget> kept;
    for (auto& t : stage)
      if (seen.insert(t.key()).second) kept.push_back(std::move(t));
    if (!kept.empty()) stages.push_back(std::move(kept));
  }
  return stages;
}

// In a race the list is in the order the attempts failed. For no status, 404, 403 the result is
// the 404.
LaneError bestLaneError(const std::vector<LaneError>& errors) {
  for (const auto& e : errors)
    if (e.status()) return e;
  if (!errors.empty()) return errors.front();
  return LaneError("WSS CDN: no route");
}

asio::awaitable<std::shared_ptr<WsLane>> raceLanes(std::vector<LaneTarget> targets,
                                                   rt::LoopClock::duration limit, Log log,
                                                   LaneAttempt attempt, rt::LoopClock::duration stagger) {
  using namespace asio::experimental::awaitable_operators;
  if (targets.empty()) throw LaneError("WSS CDN: no route");
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>();
  st->total = targets.size();
  // On expiry this settles the race as failed, which also ends the start loop. Attempts already
  // running are not stopped; they find the race decided and close their lanes.
  Deadline timer(ex, limit, [st] {
    if (!st->decided) {
      if (st->errors.empty())
        st->fail(LaneError("WSS CDN: no route (time ran out)"));
      else
        st->fail(bestLaneError(st->errors));
    }
    st->over = true;
  });
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (st->decided) break;
    // Both counts go up before the spawn, so an attempt that ends at once finds them correct.
    ++st->started;
    ++st->running;
    rt::spawn(ex, raceAttempt(st, targets[i], log, attempt));
    if (i + 1 < targets.size() && !st->decided) {
      // With a stagger of 250 ms the attempts start at 0, 250 and 500 ms. Only a decision shortens
      // the pause; one failed attempt does not.
      co_await (rt::sleepFor(stagger) || untilDecided(st));
    }
  }
  st->settleFailureIfSpent();
  std::shared_ptr<WsLane> lane;
  std::exception_ptr failure;
  try {
    lane = co_await st->decision.wait();
  } catch (...) {
    // Kept so that the timer is disarmed on both paths.
    failure = std::current_exception();
  }
  st->over = true;
  timer.disarm();
  if (failure) std::rethrow_exception(failure);
  co_return lane;
}

std::shared_ptr<CdnDialer> CdnDialer::create(Settings settings) {
  return std::make_shared<CdnDialer>(std::move(settings));
}

asio::awaitable<std::shared_ptr<WsLane>> CdnDialer::open() {
  auto self = shared_from_this();
  if (_fatalError) throw *_fatalError;
  // Waiters share the searcher's failure instead of starting a search each. After a success the
  // winner is set and they dial it directly.
  while (!_winner && _inFlight) {
    // A copy, because the searching caller resets _inFlight when it is done.
    auto other = *_inFlight;
    bool ok = co_await other.wait();
    if (!ok) {
      if (_lastError) throw *_lastError;
      throw LaneError("WSS CDN: no route");
    }
  }
  std::optional<rt::Completer<bool>> mine;
  // Nothing suspends between the loop above and this claim, so only one caller can become the
  // searcher. With a known winner no claim is made and dials may overlap.
  if (!_winner) {
    mine.emplace();
    _inFlight = mine;
  }
  auto release = [this, &mine](bool ok) {
    if (!mine) return;
    mine->complete(ok);
    _inFlight.reset();
    mine.reset();
  };
  std::shared_ptr<WsLane> lane;
  std::exception_ptr failure;
  try {
    lane = co_await _open();
  } catch (const LaneError& e) {
    _lastError = e;
    // Only the error the whole dial ended with counts. If a race gathers a 502 and then a 403, the
    // 502 is reported and later dials stay possible.
    if (isRefusal(e) && !_fatalError) _fatalError = e;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Must come before the rethrow, or the waiting callers would never wake.
  release(!failure);
  if (failure) std::rethrow_exception(failure);
  co_return lane;
}

asio::awaitable<std::shared_ptr<WsLane>> CdnDialer::_open() {
  // The budget includes the retry of the winner: if that uses 6 of 30 s, the stages share 24 s.
  const auto start = rt::LoopClock::now();
  if (_winner) {
    // A local copy with the current source address, which may have changed since the win.
    const LaneTarget winner = _winner->withSource(_source);
    std::optional<LaneError> retryError;
    try {
      co_return co_await _openOne(winner);
    } catch (const LaneError& e) {
      retryError = e;
    }
    _log(winner.toString() + ": " + retryError->message() + "; the full order again");
  }
  auto stages = planLaneStages(_settings.edgeIps, _settings.endpoint, _settings.resolved, _settings.route);
  // The remembered target is left out of the full round, and stages emptied by that are removed.
  if (_winner) {
    const std::string key = _winner->key();
    for (auto& stage : stages)
      stage.erase(
          std::remove_if(stage.begin(), stage.end(), [&](const LaneTarget& t) { return t.key() == key; }),
          stage.end());
    stages.erase(std::remove_if(stages.begin(), stages.end(), [](const auto& s) { return s.empty(); }),
                 stages.end());
  }
  std::optional<LaneError> last;
  auto self = shared_from_this();
  // Holds the dialer alive, since an attempt can still be running after its race is over.
  LaneAttempt attempt = [self](const LaneTarget& t) {
    return self->_openLaneWithTimeout(t, self->_settings.attemptTimeout);
  };
  for (auto& stage : stages) {
    // Each stage may use all that is left: after a first stage of 12 s the next has 18 s of a 30 s
    // budget.
    const auto left = _settings.budget - (rt::LoopClock::now() - start);
    if (left <= rt::LoopClock::duration::zero()) break;
    for (auto& t : stage) t = t.withSource(_source);
    try {
      auto lane = co_await raceLanes(stage, left, _settings.log, attempt, _settings.stagger);
      _winner = lane->target();
      co_return lane;
    } catch (const LaneError& e) {
      last = e;
    }
    if (isRefusal(*last)) break;
  }
  // Reports the last stage's error. "no route" remains for an empty plan or a budget spent before
  // the first stage.
  if (last) throw *last;
  throw LaneError("WSS CDN: no route");
}

asio::awaitable<std::shared_ptr<WsLane>> CdnDialer::_openLaneWithTimeout(LaneTarget target,
                                                                         rt::LoopClock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  struct Slot {
    rt::Completer<std::shared_ptr<WsLane>> result;
    rt::Notifier settled;
    bool abandoned = false;
  };
  // On the heap and shared, because the completion handler may run after this coroutine has
  // returned.
  auto slot = std::make_shared<Slot>();
  asio::co_spawn(ex, WsLane::open(target, _settings.opener, _settings.tls),
                 [slot, ex](std::exception_ptr e, std::shared_ptr<WsLane> lane) {
                   if (slot->abandoned) {
                     if (lane) closeLater(ex, lane);
                     return;
                   }
                   if (e)
                     slot->result.fail(e);
                   else
                     slot->result.complete(std::move(lane));
                   slot->settled.notifyAll();
                 });
  // The open itself runs on: it may not be cancellable mid-handshake, and a
  // lane that arrives after the limit must still be closed.
  co_await rt::tryWithTimeout(
      [](std::shared_ptr<Slot> s) -> asio::awaitable<bool> {
        while (!s->result.isCompleted()) co_await s->settled.wait();
        co_return true;
      }(slot),
      limit);
  // Asks the slot, not the timer, so a result that came right at the limit still counts. Nothing
  // suspends before `abandoned` is set, so each lane is either returned or closed by the handler.
  if (!slot->result.isCompleted()) {
    slot->abandoned = true;
    throw LaneError("WSS CDN: attempt timed out");
  }
  // Already settled here: returns the lane or throws the dial's own error.
  co_return co_await slot->result.wait();
}

// The known winner gets its own limit, so that a dead one gives way to the full search.
asio::awaitable<std::shared_ptr<WsLane>> CdnDialer::_openOne(LaneTarget target) {
  return _openLaneWithTimeout(std::move(target), _settings.reuseTimeout);
}

}  // namespace qb::helper

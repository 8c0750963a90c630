/*
 * Chooses up to two endpoints for a test connect, dials them a short gap apart and writes what
 * came back into the network's memory. The three steps chain: the candidates of `plan` go to
 * `run`, and the attempts it returns go with that same plan to `learn`. The flags `learn` sets are
 * what `plan` reads to decide whether another sweep is due. Inside `run`, each connect is a
 * detached coroutine that reports through one shared state, which the launcher waits on.
 */
#include "qb_core/reach/passive_sweep.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "qb_core/ranking/endpoint_ranker.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/timeout.hpp"

namespace qb::PassiveSweep {
namespace {

namespace asio = boost::asio;

// An endpoint without a stat counts as zero samples, so it qualifies for the second slot in
// `plan`.
std::int64_t samplesOf(const EndpointStat* stat) { return stat ? stat->ok + stat->fail : 0; }

// The launched connects of one sweep; shared with their coroutines.
struct SweepRun {
  std::vector<RaceAttempt> attempts;
  // Held by pointer so that a signal keeps its address when the vector grows while an earlier
  // connect is still bound to its slot.
  std::vector<std::unique_ptr<asio::cancellation_signal>> cancels;
  std::vector<bool> done;
  std::size_t pending = 0;
  rt::Notifier changed;
};

// Works by index, not by reference, because later launches can reallocate the vectors. Every
// exception ends here as the attempt's error, so the bookkeeping at the end runs for failures too.
asio::awaitable<void> sweepAttempt(std::shared_ptr<SweepRun> s, std::size_t i, ConnectFn connect,
                                   std::optional<ProxyConfig> proxy, RaceClockFn clock) {
  const Candidate c = s->attempts[i].candidate;
  // The clock is shared by the sweep, so the launch time is subtracted: launched at 200 ms and
  // connected at 320 ms gives 120 ms.
  const RaceDuration launched = clock();
  try {
    auto sock = co_await rt::withTimeout(connect(c.endpoint.dial, c.port, std::move(proxy), kSweepTimeout),
                                         kSweepTimeout);
    s->attempts[i].elapsed = clock() - launched;
    boost::system::error_code ignored;
    sock.close(ignored);
  } catch (...) {
    s->attempts[i].error = std::current_exception();
  }
  s->done[i] = true;
  --s->pending;
  s->changed.notifyAll();
}

}  // namespace

bool detail::due(std::optional<MemoryTime> last, std::chrono::milliseconds interval,
                 MemoryTime now) noexcept {
  // Exactly one interval later is already due: with 3600 s, 3600 passes and 3599 does not.
  return !last || now - *last >= interval;
}

SweepPlan plan(const std::string& networkId, const EndpointMemory& memory, MemoryTime now, int firstPort,
               const std::vector<ServerEndpoint>& registry) {
  const NetworkFlags* flags = memory.peekFlags(networkId);
  if (flags && !detail::due(flags->lastSweep, kSweepInterval, now)) return {};

  std::vector<Candidate> ranked;
  for (Candidate& c :
       EndpointRanker::rank(ServerChoice::automatic, networkId, memory, now, firstPort, registry))
    if (c.endpoint.kind != EndpointKind::relay) ranked.push_back(std::move(c));
  if (ranked.empty()) return {};

  // A marked network has to pass both intervals, the hourly one above and the daily one here.
  if (flags && (flags->relayRequired || flags->proxyRequired)) {
    if (!detail::due(flags->lastDirectCheck, kDirectCheckInterval, now)) return {};
    return SweepPlan{{ranked.front()}, true};
  }
  SweepPlan out{{ranked.front()}, false};
  // The second slot takes the best-ranked other endpoint with fewer than two samples: counts of 5,
  // 3, 1, 0 pick the first and the third.
  for (std::size_t i = 1; i < ranked.size(); ++i)
    if (samplesOf(memory.peek(networkId, ranked[i].endpoint)) < 2) {
      out.candidates.push_back(ranked[i]);
      break;
    }
  return out;
}

asio::awaitable<std::vector<RaceAttempt>> run(std::vector<Candidate> candidates, std::function<bool()> stop,
                                              ConnectFn connect, std::optional<ProxyConfig> proxy) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<SweepRun>();
  RaceClockFn clock = startRaceClock();
  auto cancelAll = [&s] {
    for (std::size_t i = 0; i < s->cancels.size(); ++i)
      if (!s->done[i]) s->cancels[i]->emit(asio::cancellation_type::terminal);
  };
  try {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (i > 0) co_await rt::sleepFor(kSweepGap);
      // Asked after the gap, so a stop that arrives during the wait still prevents the launch.
      // Connects already launched are waited for below.
      if (stop && stop()) break;
      // The entry, its signal and its done flag must exist before the spawn, since the coroutine
      // and its slot are reached through index `i`.
      s->attempts.push_back(RaceAttempt{candidates[i], std::nullopt, nullptr});
      s->cancels.push_back(std::make_unique<asio::cancellation_signal>());
      s->done.push_back(false);
      ++s->pending;
      asio::co_spawn(ex, sweepAttempt(s, i, connect, proxy, clock),
                     asio::bind_cancellation_slot(s->cancels[i]->slot(), asio::detached));
    }
    while (s->pending > 0) co_await s->changed.wait();
  } catch (...) {
    cancelAll();  // the caller gave up: no connect outlives the sweep
    throw;
  }
  co_return s->attempts;
}

void learn(EndpointMemory& memory, const std::string& networkId, const SweepPlan& plan,
           const std::vector<RaceAttempt>& attempts, MemoryTime now) {
  bool directAnswered = false;
  for (const RaceAttempt& a : attempts) {
    if (!a.connected()) continue;
    EndpointStat& stat = memory.stat(networkId, a.candidate.endpoint);
    // Whole milliseconds, rounded down. `ok` and `fail` are left as they are.
    ranking_detail::push(
        stat.tcpMs,
        static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*a.elapsed).count()));
    stat.lastTcp = now;
    if (a.candidate.endpoint.kind != EndpointKind::relay) directAnswered = true;
  }
  NetworkFlags& flags = memory.flags(networkId);
  // Set even when nothing answered, so a failed sweep also waits out the interval.
  flags.lastSweep = now;
  if (plan.directCheck) {
    flags.lastDirectCheck = now;
    if (directAnswered) {
      flags.relayRequired = false;
      flags.proxyRequired = false;
      flags.failedDirectStreak = 0;
    }
  }
}

// The total counts launched attempts: two candidates stopped after the first give "1/1" if it
// answered.
std::string logLine(const SweepPlan& plan, const std::vector<RaceAttempt>& attempts) {
  std::size_t answered = 0;
  for (const RaceAttempt& a : attempts) answered += a.connected() ? 1 : 0;
  return "sweep: " + std::to_string(answered) + "/" + std::to_string(attempts.size()) + " answered" +
         (plan.directCheck ? " (direct check)" : "");
}

}  // namespace qb::PassiveSweep

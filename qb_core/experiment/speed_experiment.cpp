/*
 * Measures a speed endpoint's download and upload through the tunnel and turns each direction into
 * an optional throughput witness, a byte charge and a note. ExperimentTest::run checks the
 * endpoint, waits if the plan says so, and runs the download before the upload. For each
 * direction, spawned workers, a round-trip sampler, a cap timer and an abort watcher share one
 * ExperimentDirectionState and feed its meter. Whatever may end the meter is followed by
 * windowCheck, which closes the window once and wakes direction(). That then stops the timers,
 * reads out the bodies in flight and compares the counted bytes with the tunnel's counters.
 */
#include "qb_core/experiment/speed_experiment.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>
#include <exception>
#include <list>

#include "qb_core/net/http_client.hpp"
#include "qb_core/reach/endpoint_race.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/notifier.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/runtime/timer.hpp"
#include "qb_core/speed/speed_client.hpp"

namespace qb {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A short, stable name of a failure for the failure texts.
std::string failureType(const std::exception& e) {
  // The casts are tried top down and the first match wins, so a type derived from another one
  // listed here has to be tested before its base.
  if (dynamic_cast<const HttpTimeoutException*>(&e) || dynamic_cast<const rt::TimeoutError*>(&e))
    return "TimeoutException";
  if (dynamic_cast<const NodeEndpointClosed*>(&e)) return "NodeEndpointClosed";
  if (dynamic_cast<const TlsException*>(&e)) return "TlsException";
  if (dynamic_cast<const HttpException*>(&e)) return "HttpException";
  if (dynamic_cast<const boost::system::system_error*>(&e)) return "SocketException";
  return "Exception";
}

// Decimal megabytes, not MiB: 1,500,000 bytes give "1.50".
std::string mb(std::int64_t bytes) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(bytes) / 1e6);
  return buf;
}

std::string mbOr(const std::optional<std::int64_t>& bytes) { return bytes ? mb(*bytes) : "?"; }

std::string mbitOr(const std::optional<std::int64_t>& bytes, const std::optional<std::int64_t>& ms) {
  // A time below 1 ms counts as unknown, which also keeps the division below away from zero.
  if (!bytes || !ms || *ms < 1) return "?";
  char buf[48];
  // Bits per millisecond are kbit/s, and a further 1000 makes Mbit/s: 12,500,000 bytes in 5,000 ms
  // are 100,000,000 bits, 20,000 kbit/s, "20.0".
  std::snprintf(buf, sizeof buf, "%.1f",
                static_cast<double>(*bytes) * 8.0 / static_cast<double>(*ms) / 1000.0);
  return buf;
}

// The tunnel's own count for one direction: bytes in for a download, bytes out for an upload. One
// missing reading makes the difference unknown rather than zero, and a counter that went back
// gives a negative value.
std::optional<std::int64_t> deltaOf(WitnessDirection direction, const std::optional<TunnelCounters>& before,
                                    const std::optional<TunnelCounters>& after) {
  if (!before || !after) return std::nullopt;
  return direction == WitnessDirection::download ? after->bytesIn - before->bytesIn
                                                 : after->bytesOut - before->bytesOut;
}

// One download request's promised and read body bytes.
struct DownloadRequest {
  std::int64_t expected = 0;
  std::int64_t received = 0;
};

// An upload body: a view of the shared payload, never a copy.
class PayloadSlice final : public HttpBodySource {
 public:
  // The range has to lie inside the payload, because size() reports the given size whatever substr
  // can deliver.
  PayloadSlice(std::shared_ptr<const std::string> payload, std::size_t offset, std::size_t size,
               std::function<void()> bodyWritten)
      : _payload(std::move(payload)), _offset(offset), _size(size), _bodyWritten(std::move(bodyWritten)) {}
  std::uint64_t size() const override { return _size; }
  std::string_view next() override {
    // The whole slice goes out as one piece; the empty view on the next call marks the end of the
    // body.
    if (_given) return {};
    _given = true;
    return std::string_view(*_payload).substr(_offset, _size);
  }
  void written(std::uint64_t sentSoFar) override {
    // Fires once the last body byte is written. The upload worker uses it to move its stage to
    // "answer", so a later failure is not put down to sending.
    if (sentSoFar >= _size && _bodyWritten) _bodyWritten();
  }
  // The same view again, for a request that goes once more.
  bool rewind() override {
    _given = false;
    return true;
  }

 private:
  // Shared ownership keeps the bytes alive for as long as a request still holds a view of them.
  std::shared_ptr<const std::string> _payload;
  std::size_t _offset;
  std::size_t _size;
  bool _given = false;
  std::function<void()> _bodyWritten;
};

}  // namespace

// One direction's shared state: the workers, timers, probes and the abort
// listener all hold it, so it lives as long as the last of them.
struct ExperimentDirectionState {
  ExperimentDirectionState(WitnessDirection d, DirectionMeter m) : direction(d), meter(m) {}

  WitnessDirection direction;
  DirectionMeter meter;
  asio::any_io_executor executor;
  rt::LoopClock::time_point start;
  std::int64_t budget = 1;
  // The direction's reserved bytes: nothing past them is read.
  std::int64_t limit = 1;
  // Bytes per flow not yet handed to a request. They are taken off when a request is made, not
  // when its data arrives, so zero here does not mean the flow is finished.
  std::array<std::int64_t, kExperimentFlows> remaining{};
  std::array<std::int64_t, kExperimentFlows> received{};
  // Workers of each flow still running; the one that brings this to zero settles the flow in
  // runFlow.
  std::array<int, kExperimentFlows> workersLeft{};
  std::vector<std::unique_ptr<SpeedHttpClient>> clients;
  // A list, because each download worker keeps a reference to its entry across suspensions while
  // other workers append.
  std::list<DownloadRequest> requests;
  std::int64_t headBytes = 0;
  std::int64_t uploadRequests = 0;
  bool windowClosed = false;
  // Besides stopping the workers' loops, this flag tells them that an error came from our own
  // closing and is not to be recorded as a failure.
  bool clientsClosed = false;
  std::optional<std::int64_t> closingMs;
  std::optional<std::string> failure;
  // The direction ends in stages: windowDone when the measurement stops, flowsDone when the last
  // worker has left, finished when reading out is over.
  rt::Completer<void> windowDone;
  // The direction has read out and settled: the abort no longer matters.
  rt::Completer<void> finished;
  int flowsLeft = 0;
  rt::Completer<void> flowsDone;
  std::vector<double> rttMs;
  std::int64_t rttLost = 0;
  int probesInFlight = 0;
  rt::Notifier probesChanged;
  ExperimentCountersFn counters;
  // Started by windowCheck at the moment of closing and awaited later by direction(), since
  // windowCheck is no coroutine and cannot wait for the reading itself.
  std::optional<rt::SharedTask<std::optional<TunnelCounters>>> countersAtClose;
  std::unique_ptr<rt::Timer> sampler;
  std::unique_ptr<rt::Timer> capTimer;
  // Needed besides cancelling the timers: a wait that has already expired is delivered without an
  // error, and then this flag alone stops its handler.
  bool timersCancelled = false;

  std::int64_t nowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(rt::LoopClock::now() - start).count();
  }

  void recordFailure(std::string text) {
    // The first failure's text is kept; later ones are often its consequences. The meter is told
    // each time.
    if (!failure) failure = std::move(text);
    meter.fail();
  }

  void closeClients() {
    if (clientsClosed) return;
    // Set before the closing, so that a worker whose request breaks off because of it already sees
    // the flag.
    clientsClosed = true;
    // For good: a worker between two requests cannot open another.
    for (auto& c : clients) c->plain().closer()();
  }

  // Static and with the function by value, so the coroutine's frame owns what it calls and does
  // not depend on a state object. An absent function or an exception gives an unknown reading, not
  // a failed direction.
  static asio::awaitable<std::optional<TunnelCounters>> read(ExperimentCountersFn fn) {
    try {
      if (!fn) co_return std::nullopt;
      co_return co_await fn();
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  }

  // Has to be called after anything that may end the meter, because nothing else completes
  // windowDone and direction() waits for that without a limit of its own. Further calls do
  // nothing.
  void windowCheck() {
    if (meter.open() || windowClosed) return;
    windowClosed = true;
    closingMs = nowUs() / 1'000;
    // The reading is started before the clients are closed, so it stands as near to the close as
    // possible and tallies what the tunnel had carried by then.
    countersAtClose.emplace(rt::SharedTask<std::optional<TunnelCounters>>::start(executor, read(counters)));
    // A download cut for any other reason lets the bodies in flight run on;
    // the reading-out closes them.
    if (direction == WitnessDirection::upload || meter.end() == DirectionEnd::aborted) closeClients();
    windowDone.complete();
  }

  void flowEnded() {
    if (--flowsLeft == 0) flowsDone.complete();
  }
};

// What one direction hands back to run(). The counted bytes come from the meter, the charged ones
// also take the tunnel's counters and the overhead into account; both are filled in even when
// there is no witness.
struct ExperimentTest::Outcome {
  std::optional<ThroughputWitness> witness;
  std::int64_t counted = 0;
  std::int64_t charged = 0;
  bool failed = false;
  std::optional<std::string> failure;
  std::string note;
};

namespace {

using State = std::shared_ptr<ExperimentDirectionState>;

// The most of an upload's answer that is read.
constexpr std::int64_t kUploadAnswerBytes = 16'384;

// Fetches bodies one after another from the flow's shared budget until that is spent, the window
// closes or the clients close. The meter is fed per read, so a body still in flight counts for
// what has arrived.
asio::awaitable<void> downloadWorker(State d, SpeedEndpoint endpoint, int flow, std::int64_t requestBytes,
                                     rt::LoopClock::duration timeout) {
  SpeedHttpClient& client = *d->clients[static_cast<std::size_t>(flow)];
  while (!d->windowClosed && !d->clientsClosed && d->remaining[static_cast<std::size_t>(flow)] >= 1) {
    auto& left = d->remaining[static_cast<std::size_t>(flow)];
    const std::int64_t n = std::min(requestBytes, left);
    // Claimed before the first suspension, so that the flow's other workers do not ask for the
    // same bytes. With 10 MB left and requests of 4 MB, three requests take 4, 4 and 2 MB.
    left -= n;
    DownloadRequest& req = d->requests.emplace_back();
    HttpRequest r;
    r.url = endpoint.download(static_cast<std::uint64_t>(n));
    // Follows the request through connect, answer and body; a failure text ends with the stage
    // reached.
    const char* stage = "connect";
    int status = 0;
    bool cut = false;
    r.onSent = [&stage] { stage = "answer"; };
    r.onHead = [&, n](const HttpResponse& head) {
      stage = "body";
      status = head.status;
      // The asked size stands unless the answer announces a positive length of its own; a length
      // that cannot be parsed leaves it as it is. Until a head arrives, expected stays 0 and the
      // request adds no overhead in tally().
      req.expected = n;
      if (auto len = head.header("Content-Length")) {
        try {
          const std::int64_t v = std::stoll(*len);
          if (v > 0) req.expected = v;
        } catch (const std::exception&) {
        }
      }
    };
    r.onBodyBytes = [&, flow, n](std::size_t got) {
      // Another answer than 200 is no part of the measurement.
      if (status != 200) return false;
      // Whatever the point sends, the direction reads no more than it
      // reserved: a read that finds the reservation spent is dropped, and
      // the read that spends it ends every flow's reading.
      if (d->meter.total() >= d->limit) {
        cut = true;
        d->closeClients();
        return false;
      }
      const auto k = static_cast<std::int64_t>(got);
      req.received += k;
      d->received[static_cast<std::size_t>(flow)] += k;
      d->meter.add(d->nowUs(), k);
      // The read just added may have ended the meter, so the window is closed here and not only
      // after the whole body.
      d->windowCheck();
      if (d->meter.total() >= d->limit) {
        cut = true;
        d->closeClients();
        return false;
      }
      // A body longer than was asked for is not read past the asked size.
      if (req.received > n || (req.received >= n && req.expected > n)) {
        // Marks an ending we chose, so the check after the send does not report a short body. If 1
        // MB was asked for and 5 MB announced, reading stops at 1 MB and the other 4 MB count as
        // undrained.
        cut = true;
        return false;
      }
      return true;
    };
    try {
      co_await client.send(std::move(r), timeout);
      // Another status ends this worker for good, while a body that ended short or an exception
      // goes back to the loop's condition.
      if (status != 200) {
        if (!d->clientsClosed) d->recordFailure("download: HTTP " + std::to_string(status));
        d->windowCheck();
        break;
      }
      if (req.received < req.expected && !cut && !d->clientsClosed)
        d->recordFailure("download: a body ended short");
    } catch (const std::exception& e) {
      // Once the clients are closed, a broken request is the expected result of that and not a
      // failure of the endpoint.
      if (!d->clientsClosed) d->recordFailure("download: " + failureType(e) + " (" + stage + ")");
    }
    // A failure recorded above reaches the window only through this call, which also lets the
    // loop's condition see it.
    d->windowCheck();
  }
}

// Posts slices of the shared payload, sized by the measured rate. Unlike a download, a body is
// credited in one piece, and only once the endpoint has answered 200.
asio::awaitable<void> uploadWorker(State d, SpeedEndpoint endpoint,
                                   std::shared_ptr<const std::string> payload, int flow, std::int64_t lower,
                                   std::int64_t upper, rt::LoopClock::duration timeout) {
  SpeedHttpClient& client = *d->clients[static_cast<std::size_t>(flow)];
  const std::string url = endpoint.upload();
  std::string host = endpoint.host();
  // Port 443 is the default of HTTPS and is left out of the Host header; another port has to be
  // named there.
  if (endpoint.port() != 443) host += ":" + std::to_string(endpoint.port());
  while (d->meter.open() && !d->clientsClosed && d->remaining[static_cast<std::size_t>(flow)] > 0) {
    auto& left = d->remaining[static_cast<std::size_t>(flow)];
    // A sixteenth of a quarter second's worth: the 16 workers together keep
    // about 250 ms of data in flight.
    std::int64_t size = 16'384;
    // At 20,000,000 bytes per second, 250 ms are 5,000,000 bytes, and a sixteenth of that is
    // 312,500. Until the meter knows a rate, requests start at 16,384 bytes.
    if (const auto rate = d->meter.rateBytesPerSecond()) size = std::llround(*rate * 250.0 / 1000.0 / 16.0);
    // The remaining budget is applied last, so the final request of a flow may be smaller than the
    // lower bound.
    size = std::min(std::clamp(size, lower, upper), left);
    left -= size;
    // Issued bytes are counted apart from acknowledged ones, since the tunnel may have carried a
    // body whose answer never came.
    d->meter.issue(size);
    // Numbered across the direction's flows, not per flow; the number helps to choose the slice's
    // offset in the payload.
    const std::int64_t number = d->uploadRequests++;
    const char* stage = "connect";
    int status = 0;
    HttpRequest r;
    r.method = "POST";
    r.url = url;
    r.headers = {{"Host", host},
                 {"Content-Type", "application/octet-stream"},
                 {"Content-Length", std::to_string(size)}};
    r.bodySource =
        std::make_shared<PayloadSlice>(payload, experimentUploadOffset(number, flow, size),
                                       static_cast<std::size_t>(size), [&stage] { stage = "answer"; });
    r.onHead = [&](const HttpResponse& head) {
      status = head.status;
      stage = "drain";
    };
    // An upload's answer is a few bytes; one that goes on is not read on.
    std::int64_t answered = 0;
    r.onBodyBytes = [&answered](std::size_t got) {
      answered += static_cast<std::int64_t>(got);
      return answered <= kUploadAnswerBytes;
    };
    // Has to come before the send, which moves the request away. The sum becomes the upload's
    // overhead in tally().
    d->headBytes += requestHeadBytes(r) + 100;
    try {
      co_await client.send(std::move(r), timeout);
      // The time given to the meter is that of the completed answer, so the rate follows
      // acknowledged data and not what was merely written to a socket.
      if (status == 200)
        d->meter.add(d->nowUs(), size);
      else if (!d->clientsClosed)
        d->recordFailure("upload: HTTP " + std::to_string(status));
    } catch (const std::exception& e) {
      if (!d->clientsClosed) d->recordFailure("upload: " + failureType(e) + " (" + stage + ")");
    }
    d->windowCheck();
  }
}

// Starts a flow's workers and lets the last one to leave settle the flow. The coroutine lambda
// captures nothing and takes its values as parameters: the lambda object is gone when runFlow
// returns, while the parameters live on in the coroutine's frame.
void runFlow(State d, int flow, std::function<asio::awaitable<void>()> worker) {
  const auto one = [](State s, int f, std::function<asio::awaitable<void>()> w) -> asio::awaitable<void> {
    try {
      co_await w();
    } catch (const std::exception&) {
      // every failure was recorded where it happened
    }
    // A spent budget says nothing while other workers of the flow still have requests out, so they
    // just leave.
    if (--s->workersLeft[static_cast<std::size_t>(f)] > 0) co_return;
    const bool budgetUsed = s->remaining[static_cast<std::size_t>(f)] <= 0;
    if (s->direction == WitnessDirection::download) {
      // Claimed bytes are not enough for a download: a body may have ended short. The flow is done
      // only if its whole budget has also arrived.
      if (!s->windowClosed && s->meter.open() && budgetUsed &&
          s->received[static_cast<std::size_t>(f)] >= s->budget)
        s->meter.flowDone();
    } else if (s->meter.open() && !s->clientsClosed && budgetUsed) {
      s->meter.flowDone();
    }
    // flowDone may have ended the meter, so the window is checked again before the flow signs off.
    s->windowCheck();
    s->flowEnded();
  };
  for (int w = 0; w < kExperimentWorkersPerFlow; ++w) rt::spawn(d->executor, one(d, flow, worker));
}

// A probe that throws and one that returns no time both count as lost, so neither disappears from
// the samples.
asio::awaitable<void> probeOnce(State d, ExperimentProbeFn probe, SpeedEndpoint endpoint) {
  std::optional<std::chrono::microseconds> t;
  try {
    t = co_await probe(endpoint);
  } catch (const std::exception&) {
    t.reset();
  }
  if (t)
    d->rttMs.push_back(static_cast<double>(t->count()) / 1000.0);
  else
    ++d->rttLost;
  // Lowered after the result is stored, so whoever sees zero in flight also sees the results.
  --d->probesInFlight;
  d->probesChanged.notifyAll();
}

asio::awaitable<void> sampleLoop(State d, ExperimentProbeFn probe, SpeedEndpoint endpoint,
                                 rt::LoopClock::duration every) {
  while (!d->timersCancelled) {
    // The timer is set anew after each round, and the tuple form turns a cancelled wait into an
    // error code instead of an exception.
    d->sampler->expires_after(every);
    auto [ec] = co_await d->sampler->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || d->timersCancelled) co_return;
    // Round trips are taken in the steady phase alone, leaving out the ramp. When too many probes
    // are still out, this turn is skipped and not queued.
    if (d->meter.open() && d->meter.steadyPhase(d->nowUs()) &&
        d->probesInFlight < kExperimentMaxProbesInFlight) {
      // Counted before the spawn, so a probe that has not yet begun to run is already seen by the
      // limit and by probesEnded.
      ++d->probesInFlight;
      rt::spawn(d->executor, probeOnce(d, probe, endpoint));
    }
  }
}

// Waits for `done`, at most `limit`; true when it completed.
asio::awaitable<bool> waitAtMost(const rt::Completer<void>& done, rt::LoopClock::duration limit) {
  // A timeout is turned into false; another exception passes through to the caller.
  if (done.isCompleted()) co_return true;
  try {
    co_await rt::withTimeout(done.wait(), limit);
    co_return true;
  } catch (const rt::TimeoutError&) {
    co_return false;
  }
}

// An abort ends the meter, closes the window and closes the clients, also
// while the direction reads out.
asio::awaitable<void> watchAbort(State d, ExperimentAbort abort) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // Waiting for finished as well lets this coroutine end and release the state when no abort
    // ever comes.
    co_await (abort.wait() || d->finished.wait());
  } catch (const std::exception&) {
    co_return;
  }
  if (!abort.aborted() || d->finished.isCompleted()) co_return;
  // The meter has to be ended first, or windowCheck would find it open and do nothing. The
  // explicit closing afterwards covers an abort during reading out, when the window is already
  // closed and windowCheck returns early.
  d->meter.abort();
  d->windowCheck();
  d->closeClients();
}

asio::awaitable<void> probesEnded(State d) {
  while (d->probesInFlight > 0) co_await d->probesChanged.wait();
}

}  // namespace

asio::awaitable<std::optional<std::chrono::microseconds>> experimentConnectProbe(
    const SpeedEndpoint& endpoint) {
  VpnServer server;
  server.id = "speed";
  server.host = endpoint.probeHost();
  server.port = endpoint.port();
  server.label = endpoint.address().value_or(endpoint.host());
  ProbeServerOptions options;
  // One attempt with a limit of 2 s: a failure is returned as no time and is not hidden by a
  // retry.
  options.attempts = 1;
  options.timeout = 2s;
  const auto t = co_await probeServer(std::move(server), options);
  if (!t) co_return std::nullopt;
  co_return std::chrono::duration_cast<std::chrono::microseconds>(*t);
}

ExperimentTest::ExperimentTest(asio::any_io_executor executor, SpeedEndpoint endpoint,
                               ExperimentTestHooks hooks)
    : _executor(std::move(executor)),
      _endpoint(std::move(endpoint)),
      _hooks(std::move(hooks)),
      _payload(makeExperimentPayload()) {}

// Hands on the coroutine made by read(), which gets its own copy of the hook.
asio::awaitable<std::optional<TunnelCounters>> ExperimentTest::readCounters() {
  return ExperimentDirectionState::read(_hooks.counters);
}

// The refusals come before any measured traffic and return a result with just a reason. An abort
// is not a refusal: it skips the steps still ahead and shows in the result's aborted flag, next to
// what was already measured.
asio::awaitable<ExperimentTestResult> ExperimentTest::run(ExperimentTestPlan plan, ExperimentAbort abort) {
  using namespace asio::experimental::awaitable_operators;
  if (isCloudflareSpeedHost(_endpoint.host())) co_return ExperimentTestResult::only("endpointNotAllowed");
  if (!experimentEndpointRidesTunnel(_endpoint, _hooks.dialedServerIds))
    co_return ExperimentTestResult::only("notTunneled");

  bool waited = false;
  if (plan.udpWait) {
    rt::Timer timer(_executor, plan.udpWait->duration);
    // Whichever comes first ends the wait, so an abort does not have to sit out the whole
    // duration.
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || abort.wait());
    if (plan.udpWait->requireUp && !abort.aborted()) {
      // Anything but a definite true counts as not up.
      if (_hooks.carrier().udpActive != true) co_return ExperimentTestResult::only("udpPathNotUp");
    }
    if (plan.afterWait && !abort.aborted()) {
      bool go = false;
      try {
        go = co_await plan.afterWait();
      } catch (const std::exception&) {
        // A check that throws is taken as a no, so the test does not go ahead on an unknown
        // answer.
        go = false;
      }
      if (!go) co_return ExperimentTestResult::only("afterWait");
    }
    waited = true;
  }

  if (_endpoint.isNode() && !abort.aborted()) {
    // The check gets a client of its own, closed before the first direction opens its connections.
    auto client = speedHttpClient(_executor, _endpoint, std::nullopt, _hooks.clientFactory);
    const auto issue = co_await nodeEndpointCheck(*client, _endpoint);
    client->close();
    if (issue) co_return ExperimentTestResult::only(*issue);
  }

  // The clock starts after the wait and the node check, so neither uses up the plan's total time.
  const auto started = rt::LoopClock::now();
  const auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - started).count();
  };
  ExperimentTestResult result;
  // Known zeros: a direction that is skipped from here on has cost nothing.
  result.downloadCharged = 0;
  result.uploadCharged = 0;
  std::optional<Outcome> down, up;
  if (!abort.aborted()) {
    const std::int64_t cap =
        std::max<std::int64_t>(0, std::min(plan.maxDirectionMs, plan.totalMs - elapsedMs()));
    down = co_await direction(WitnessDirection::download, plan, cap, abort, waited);
  }
  if (!abort.aborted()) {
    // The upload gets what the download left. With 20,000 ms in total, at most 12,000 per
    // direction and 13,000 already gone, the cap is 7,000 ms.
    const std::int64_t cap = std::min(plan.maxDirectionMs, plan.totalMs - elapsedMs());
    // The upload starts with 100 ms or more; with less, or with the time overrun, it is reported
    // as a matter of time and not as a failed upload.
    if (cap > 99)
      up = co_await direction(WitnessDirection::upload, plan, cap, abort, waited);
    else
      result.issues.emplace_back("timeBudget");
  }
  // A direction that never ran because of an abort adds no issue here.
  if (down && (down->failed || !down->witness)) result.issues.emplace_back("download");
  if (up && (up->failed || !up->witness)) result.issues.emplace_back("upload");
  // Bytes, charge and note are passed on even without a witness, because the traffic was spent all
  // the same.
  if (down) {
    result.download = down->witness;
    result.downloadBytes = down->counted;
    result.downloadCharged = down->charged;
    result.downloadFailure = down->failure;
    result.notes.push_back(down->note);
  }
  if (up) {
    result.upload = up->witness;
    result.uploadBytes = up->counted;
    result.uploadCharged = up->charged;
    result.uploadFailure = up->failure;
    result.notes.push_back(up->note);
  }
  result.aborted = abort.aborted();
  co_return result;
}

namespace {

// The round-trip sampler and the direction's time cap.
void startTimers(const State& d, ExperimentProbeFn probe, const SpeedEndpoint& endpoint,
                 rt::LoopClock::duration sampleEvery, std::int64_t capMs) {
  d->sampler = std::make_unique<rt::Timer>(d->executor);
  rt::spawn(d->executor, sampleLoop(d, std::move(probe), endpoint, sampleEvery));
  d->capTimer = std::make_unique<rt::Timer>(d->executor, std::chrono::milliseconds(capMs));
  // The handler holds the state that owns the timer, so the two keep each other alive until the
  // timer fires or stopTimers cancels it.
  d->capTimer->async_wait([d](boost::system::error_code ec) {
    if (ec || d->timersCancelled) return;
    d->meter.timeUp();
    d->windowCheck();
  });
}

// Needs startTimers to have run, as both timers are used without a check. The flag is set before
// the cancelling, so handlers already on their way find it.
void stopTimers(const State& d) {
  d->timersCancelled = true;
  d->sampler->cancel();
  d->capTimer->cancel();
}

// After the window: the bodies in flight read on for up to 2 s (when the
// clients are still open, and never past the direction's reservation), then
// every client closes and the flows and the probes settle. The milliseconds
// of reading out.
asio::awaitable<std::int64_t> readOut(State d) {
  std::int64_t readingOutMs = 0;
  // An upload or an abort has closed the clients along with the window, so there is nothing to
  // read on and the time stays 0.
  if (!d->clientsClosed) {
    const auto from = rt::LoopClock::now();
    co_await waitAtMost(d->flowsDone, 2s);
    readingOutMs = std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - from).count();
  }
  d->closeClients();
  // The closing breaks off the requests still open; their workers get a second to notice and
  // leave. With 2 s before and 1 s for the probes after, the waits add up to about 4 s at most.
  co_await waitAtMost(d->flowsDone, 1s);
  try {
    co_await rt::withTimeout(probesEnded(d), 1s);
  } catch (const rt::TimeoutError&) {
  }
  // From here on an abort no longer touches this direction, and watchAbort ends.
  d->finished.complete();
  co_return readingOutMs;
}

// The direction's bytes as counted and as the tunnel's counters saw them.
struct DirectionTally {
  std::int64_t counted = 0;
  std::optional<std::int64_t> delta;
  std::optional<std::int64_t> deltaAtClose;
  std::int64_t overhead = 0;
};

DirectionTally tally(const ExperimentDirectionState& d, const std::optional<TunnelCounters>& before,
                     const std::optional<TunnelCounters>& atClose,
                     const std::optional<TunnelCounters>& after) {
  DirectionTally t;
  // For an upload the issued bytes can exceed the acknowledged ones: 5 MB sent and 4 MB confirmed
  // count as 5 MB. The download worker issues nothing, so its total stands.
  t.counted = std::max(d.meter.total(), d.meter.issued());
  t.delta = deltaOf(d.direction, before, after);
  t.deltaAtClose = deltaOf(d.direction, before, atClose);
  // Download overhead is what was promised but not read, as the tunnel may have carried some of
  // it: 4 MB announced and 3 MB read leave 1 MB. A body longer than announced adds 0, not a
  // negative amount.
  if (d.direction == WitnessDirection::download)
    for (const auto& r : d.requests) t.overhead += std::max<std::int64_t>(0, r.expected - r.received);
  else
    t.overhead = d.headBytes;
  return t;
}

std::string directionNote(const ExperimentDirectionState& d, std::int64_t flows, const DirectionTally& t,
                          std::int64_t readingOutMs, bool verified) {
  // A close before the first full millisecond is shown as unknown, and so are the figures that
  // depend on it.
  const std::optional<std::int64_t> closing =
      d.closingMs && *d.closingMs >= 1 ? d.closingMs : std::optional<std::int64_t>();
  std::optional<std::int64_t> tail;
  // What the tunnel carried after the close: 10.0 MB at the end and 9.5 MB at the close leave a
  // tail of 0.5 MB.
  if (t.delta && t.deltaAtClose) tail = *t.delta - *t.deltaAtClose;
  std::string note = std::string(name(d.direction)) + ": " + std::to_string(flows) +
                     " flows, window closed at " + (closing ? std::to_string(*closing) : "?") + " ms (" +
                     (d.meter.end() ? std::string(name(*d.meter.end())) : "?") + "), counted " +
                     mb(t.counted) + " MB, tunnel at the close " + (closing ? mbOr(t.deltaAtClose) : "?") +
                     " MB, after " + mbOr(t.delta) + " MB (tail " + (closing ? mbOr(tail) : "?") +
                     " MB; over the window " + mbitOr(t.counted, closing) + " Mbit/s counted, " +
                     mbitOr(t.deltaAtClose, closing) +
                     " Mbit/s in the tunnel, the counters' cadence aside), ";
  if (d.direction == WitnessDirection::download)
    note +=
        "undrained " + mb(t.overhead) + " MB after " + std::to_string(readingOutMs) + " ms of reading out, ";
  else
    note += "request heads " + mb(t.overhead) + " MB, ";
  note += verified ? "verified" : "not verified";
  return note;
}

}  // namespace

void ExperimentTest::startFlows(const std::shared_ptr<ExperimentDirectionState>& d,
                                const ExperimentTestPlan& plan, std::int64_t flows, std::int64_t capMs) {
  // For LibreSpeed one request takes the flow's whole budget, so the flow's other workers find
  // nothing left and leave at once.
  const std::int64_t requestBytes = _endpoint.isLibreSpeed() ? d->budget : plan.downloadRequestBytes();
  const std::int64_t upper = plan.uploadRequestBytes();
  // Keeps the lower bound from passing the upper one, which std::clamp in the upload worker
  // requires.
  const std::int64_t lower = std::min<std::int64_t>(4'096, upper);
  // The flows are all set up before a worker starts. If they were set up one by one, a flow that
  // ended early could bring flowsLeft to zero while others were still to come.
  for (std::int64_t f = 0; f < flows; ++f) {
    d->clients.push_back(speedHttpClient(_executor, _endpoint, std::nullopt, _hooks.clientFactory));
    d->remaining[static_cast<std::size_t>(f)] = d->budget;
    d->workersLeft[static_cast<std::size_t>(f)] = kExperimentWorkersPerFlow;
  }
  d->flowsLeft = static_cast<int>(flows);
  // Each request's own limit: 3 s to open and 3 s for the head, the
  // direction's time, and 3 s more for a last body or drain.
  const auto timeout = std::chrono::milliseconds(capMs) + 3 * kStepTimeout;
  for (std::int64_t f = 0; f < flows; ++f) {
    const int flow = static_cast<int>(f);
    // Called once per worker. It passes its captures on as arguments by value, so each coroutine
    // has copies of its own.
    std::function<asio::awaitable<void>()> worker;
    if (d->direction == WitnessDirection::download)
      worker = [d, e = _endpoint, flow, requestBytes, timeout] {
        return downloadWorker(d, e, flow, requestBytes, timeout);
      };
    else
      worker = [d, e = _endpoint, p = _payload, flow, lower, upper, timeout] {
        return uploadWorker(d, e, p, flow, lower, upper, timeout);
      };
    runFlow(d, flow, std::move(worker));
  }
}

// Runs one direction from the first counter reading to its outcome. The order matters: counters
// before the traffic, timers stopped at the close, reading out next, and the last counter reading
// after that, so that late bytes are still seen.
asio::awaitable<ExperimentTest::Outcome> ExperimentTest::direction(WitnessDirection dir,
                                                                   const ExperimentTestPlan& plan,
                                                                   std::int64_t capMs, ExperimentAbort abort,
                                                                   bool waited) {
  const bool isDownload = dir == WitnessDirection::download;
  // The upper bound is also the size of the per-flow arrays that the flow numbers index.
  const std::int64_t flows = std::max<std::int64_t>(1, std::min<std::int64_t>(plan.flows, kExperimentFlows));
  const std::int64_t budget =
      std::max<std::int64_t>(1, (isDownload ? plan.downloadBytes : plan.uploadBytes) / flows);
  auto d =
      std::make_shared<ExperimentDirectionState>(dir, DirectionMeter(plan.rampMs, plan.windowMs, budget * 8));
  d->executor = _executor;
  d->budget = budget;
  // The division above drops a remainder: 9,999,999 bytes over 2 flows give 4,999,999 each, and
  // the limit stays at 9,999,999. With a plan of 0 bytes the budget is raised to 1, and the limit
  // follows as 1 per flow.
  d->limit = std::max<std::int64_t>(budget * flows, isDownload ? plan.downloadBytes : plan.uploadBytes);
  d->counters = _hooks.counters;
  const ExperimentCarrier before = _hooks.carrier();
  const auto countersBefore = co_await readCounters();
  // Set after the counter reading, so that its duration is not measured, and before the timers and
  // workers, which take their times from it.
  d->start = rt::LoopClock::now();

  startTimers(d, _hooks.probe, _endpoint, plan.sampleEvery, capMs);
  rt::spawn(_executor, watchAbort(d, abort));
  startFlows(d, plan, flows, capMs);
  co_await d->windowDone.wait();
  stopTimers(d);
  const std::int64_t readingOutMs = co_await readOut(d);

  const ExperimentCarrier after = _hooks.carrier();
  std::optional<TunnelCounters> atClose;
  // windowCheck starts this reading before it completes windowDone, so it is present by now; its
  // result may still be unknown.
  if (d->countersAtClose) atClose = co_await d->countersAtClose->wait();
  const auto countersAfter = co_await readCounters();
  const DirectionTally t = tally(*d, countersBefore, atClose, countersAfter);
  const bool verified = experimentVerified(experimentEndpointRidesTunnel(_endpoint, _hooks.dialedServerIds),
                                           dir, t.counted, t.delta, t.overhead);
  std::int64_t charged = experimentChargeBytes(t.delta, t.overhead, t.counted, isDownload ? 25 : 50);
  // With nothing acknowledged, the issued bytes may never have left. The charge is then held to
  // what the tunnel saw: 4 MB issued and a delta of 0.5 MB cost at most 0.5 MB, and a negative
  // delta costs 0.
  if (!isDownload && d->meter.total() == 0 && t.delta)
    charged = std::min(charged, std::max<std::int64_t>(*t.delta, 0));

  Outcome out;
  WitnessFacts facts;
  facts.direction = dir;
  facts.before = before;
  facts.after = after;
  facts.verified = verified;
  facts.rttMs = d->rttMs;
  facts.rttLost = d->rttLost;
  facts.udpPathWaited = waited;
  facts.discovery = plan.discovery;
  out.witness = experimentWitness(d->meter, facts);
  // An earlier failure text takes precedence. This one explains a large unacknowledged tail and
  // does not by itself set the failed flag.
  if (!d->failure && d->meter.tailTooBig())
    d->failure =
        std::string(name(dir)) + ": more than a quarter of the steady bytes unacknowledged at the close";
  out.counted = t.counted;
  out.charged = charged;
  // Taken from how the meter ended, so an abort or a spent time cap is not a failure; run() still
  // reports the direction if it has no witness.
  out.failed = d->meter.end() == DirectionEnd::failed;
  out.failure = d->failure;
  out.note = directionNote(*d, flows, t, readingOutMs, verified);
  co_return out;
}

}  // namespace qb

/*
 * Decides when a connected VPN session may run its throughput experiment, and ends the wait when
 * the session goes away. With a setup, onConnected records the connection and arms a ticker,
 * onStatus feeds byte counters into the demand estimate, and each tick weighs uptime, the host's
 * answers and demand until it spawns start(). A driver made with a bare run goes from schedule()
 * through one timer wait to that run. Both paths work on one State with no lock, so calls and the
 * executor's work must not overlap.
 */
#include "qb_core/experiment/auto_experiment_driver.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <cstdio>

#include "qb_core/experiment/auto_experiment_driver_state.hpp"
#include "qb_core/runtime/clock.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/runtime/timer.hpp"

namespace qb {

namespace {
// The limit itself still counts as quiet. The gate and the after-wait check compare with a
// constant of their own in auto_experiment_run.cpp, and the wait text in tick() spells the figure
// out, so the three must change together.
constexpr double kQuietBps = 1'000'000.0;

// For log texts: 1,234,567 bit/s becomes "1.23".
std::string mbit2(double bps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", bps / 1'000'000.0);
  return buf;
}
}  // namespace

// Leaves setup empty, which is how the other methods tell the bare-run life cycle from the full
// driver.
AutoExperimentDriver::AutoExperimentDriver(boost::asio::any_io_executor executor, Run run)
    : _s(std::make_shared<State>()) {
  _s->executor = std::move(executor);
  _s->run = std::move(run);
}

AutoExperimentDriver::AutoExperimentDriver(boost::asio::any_io_executor executor, AutoExperimentSetup setup)
    : _s(std::make_shared<State>()) {
  _s->executor = std::move(executor);
  _s->setup = std::move(setup);
}

// Coroutines under way hold their own reference to State, so they may finish after the driver
// object is gone.
AutoExperimentDriver::~AutoExperimentDriver() { stop(); }

// The intent is taken before the coroutine is spawned, so a second call during the delay or the
// run is ignored. runAfter gives it back once the run has returned or thrown.
void AutoExperimentDriver::schedule(std::chrono::milliseconds delay) {
  if (_s->stopped || _s->intent) return;
  _s->intent = true;
  _s->timer = std::make_unique<rt::Timer>(_s->executor);
  rt::spawn(_s->executor, runAfter(_s, delay));
}

boost::asio::awaitable<void> AutoExperimentDriver::runAfter(std::shared_ptr<State> s,
                                                            std::chrono::milliseconds delay) {
  rt::Timer* timer = s->timer.get();
  timer->expires_after(delay);
  boost::system::error_code ec;
  // A cancelled wait comes back as an error code instead of an exception, so stop() during the
  // delay ends the coroutine quietly.
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  // The flag is tested as well as ec because stop() may come after the timer expired but before
  // this line resumes; ec is then clear.
  if (s->stopped || ec) co_return;
  ExperimentAbort abort;
  // State keeps the token while the run is under way, so that stop(), onStatus() and
  // abortIfRunning() can reach it.
  s->abort = abort;
  s->running = true;
  try {
    co_await s->run(abort);
  } catch (...) {
    // The same resets as after a normal return; without them a run that threw would leave the
    // intent held and block every later schedule().
    s->running = false;
    s->abort.reset();
    s->intent = false;
    throw;
  }
  s->running = false;
  s->abort.reset();
  s->intent = false;
}

void AutoExperimentDriver::onStatus(const VpnStatus& status) {
  if (!_s->setup) {
    if (status.state != VpnState::connected && _s->intent && _s->abort) _s->abort->abort();
    return;
  }
  auto& s = *_s;
  if (s.stopped || !s.connectIntent) return;
  if (status.state != VpnState::connected) {
    // Once started, start() finishes the run and answers the waiting user, so raising the token is
    // enough. Before that no run exists to do it, and giveUp() must.
    if (s.started) {
      if (s.running && s.abort) s.abort->abort();
      return;
    }
    s.log("experiment: the session was lost before its test" + s.lastWait());
    s.giveUp();
    return;
  }
  if (!status.sampledAt) return;
  const std::int64_t atEpochMs = status.sampledAt->time_since_epoch().count();
  if (!s.firstSampleMs) s.firstSampleMs = atEpochMs;
  const std::int64_t total = status.bytesIn + status.bytesOut;
  // Sample times count from the first sample: samples at 5,000 ms and 7,000 ms enter as 0 and
  // 2,000.
  s.demand.add(atEpochMs - *s.firstSampleMs, total);
  s.lastSampleRelMs = atEpochMs - *s.firstSampleMs;
  // Arrival is noted on the loop clock, so demandBps() can measure the sample's age without mixing
  // it with the status's wall clock.
  s.lastSampleAt = rt::LoopClock::now();
  if (total > 0) s.sawTraffic = true;
}

void AutoExperimentDriver::onConnected(const AutoIntent& intent, std::optional<AutoLane> lane) {
  if (!_s->setup || _s->stopped) return;
  // connectIntent is never cleared, so finding it set means the session has connected before.
  if (_s->connectIntent) {
    _s->log("experiment: the session recovered, no test on this connection");
    _s->giveUp();
    return;
  }
  _s->connectIntent = intent;
  _s->lane = lane;
  _s->connectedAt = rt::LoopClock::now();
  _s->lastSampleAt = *_s->connectedAt;
  _s->arm();
}

bool AutoExperimentDriver::automaticTestPending() const noexcept {
  const auto& s = *_s;
  return s.setup && s.setup->request && !s.setup->request->userOnly && !s.started && !s.stopped;
}

// A tcpPrimary request is offered on whatever lane the session has, even an unknown one. A request
// for another lane needs the session to be on that same lane.
bool AutoExperimentDriver::userTestOffered() const noexcept {
  const auto& s = *_s;
  if (!s.setup || !s.setup->request || !s.setup->request->userOnly || s.started || s.stopped) return false;
  const AutoLane lane = s.setup->request->lane;
  return lane == AutoLane::tcpPrimary || (s.lane && lane == *s.lane);
}

boost::asio::awaitable<std::optional<ExperimentRun>> AutoExperimentDriver::startUser() {
  auto s = _s;
  if (!s->userDone) {
    // The completer is what joins callers: while it exists, later asks wait on it and start
    // nothing new.
    s->userDone = std::make_shared<rt::Completer<std::optional<ExperimentRun>>>();
    if (!s->setup || !s->setup->request || s->stopped || s->started) {
      s->userDone->complete(std::nullopt);
    } else {
      s->refusal.reset();
      s->userRequested = true;
      // Before the connect arm() returns without effect, but userRequested stays set and the arm()
      // in onConnected then starts the ticker.
      s->arm();
    }
  }
  // A reference of its own is needed, since start() drops userDone after a refused test.
  auto done = s->userDone;
  co_return co_await done->wait();
}

const TunnelDemand& AutoExperimentDriver::demand() const noexcept { return _s->demand; }
const std::optional<AutoExperimentRequest>& AutoExperimentDriver::request() const noexcept {
  // The method returns a reference, so the bare-run case needs an object that outlives the call.
  static const std::optional<AutoExperimentRequest> none;
  return _s->setup ? _s->setup->request : none;
}
std::optional<ExperimentRefusal> AutoExperimentDriver::refusal() const noexcept { return _s->refusal; }

// --- waiting

void AutoExperimentDriver::State::waiting(const std::string& key, const std::string& text) {
  // The text is refreshed on each call, the log only when the key changes. A demand wait going
  // from 2.00 to 3.00 Mbit/s logs one line, yet lastWait() reports the newer rate.
  lastWaitText = text;
  if (lastWaitKey == key) return;
  lastWaitKey = key;
  if (waitLogs < kMaxWaitLogs) {
    ++waitLogs;
    log("experiment: waiting: " + text);
  }
}

std::string AutoExperimentDriver::State::lastWait() const {
  return lastWaitText ? " (waiting: " + *lastWaitText + ")" : std::string();
}

std::int64_t AutoExperimentDriver::State::connectedMs() const {
  if (!connectedAt) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - *connectedAt).count();
}

// Gives nothing until a timed sample exists and some traffic was seen. With the last sample at
// 2,000 ms and 500 ms gone since, demand is asked for 2,500 ms, so time without new samples counts
// too.
std::optional<double> AutoExperimentDriver::State::demandBps() const {
  if (!lastSampleRelMs || !sawTraffic) return std::nullopt;
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt::LoopClock::now() - lastSampleAt).count();
  return demand.bps(*lastSampleRelMs + since);
}

void AutoExperimentDriver::State::log(const std::string& line) const {
  if (setup && setup->log) setup->log(line);
}

void AutoExperimentDriver::State::cancelTicker() {
  // Cancelling the timer cannot recall a tick already posted; the raised generation makes that
  // tick and the old loop drop out.
  ++tickerGen;
  if (ticker) ticker->cancel();
}

void AutoExperimentDriver::State::giveUp() {
  stopped = true;
  cancelTicker();
  completeUser(std::nullopt);
}

// giveUp() and stop() may both come here for one completer, so only the first answer is delivered.
void AutoExperimentDriver::State::completeUser(std::optional<ExperimentRun> run) {
  if (userDone && !userDone->isCompleted()) userDone->complete(std::move(run));
}

void AutoExperimentDriver::State::arm() {
  if (stopped || started || !connectIntent) return;
  const auto& request = setup->request;
  if (!request) {
    std::string lanes;
    for (const auto& [lane, r] : setup->requests) {
      if (!lanes.empty()) lanes += ", ";
      lanes += valueName(lane);
    }
    log("experiment: the test is for " + lanes + ", the session is on " +
        (lane ? std::string(valueName(*lane)) : std::string("an unknown lane")) +
        ": no test on this connection");
    giveUp();
    return;
  }
  if (!request->userOnly || userRequested) {
    // The generation is raised here and read below, so leftovers of an earlier ticker fail their
    // check while the new tick and loop pass.
    cancelTicker();
    ticker = std::make_unique<rt::Timer>(executor);
    const std::uint64_t gen = tickerGen;
    auto self = shared_from_this();
    // The first tick runs after the caller returns, never inside it.
    boost::asio::post(executor, [self, gen] {
      if (self->tickerGen == gen) self->tick();
    });
    rt::spawn(executor, tickLoop(self, gen, rt::LoopClock::now()));
    return;
  }
  waiting("user", "a test you start: it needs about " + std::to_string(request->bytes / 1'048'576) +
                      " MiB, above the day's " + std::to_string(request->dailyBytes / 1'048'576) +
                      " MiB of automatic tests; no automatic test on this connection, Diagnostics offers "
                      "\"Run extended test\"");
}

boost::asio::awaitable<void> AutoExperimentDriver::State::tickLoop(std::shared_ptr<State> s,
                                                                   std::uint64_t gen,
                                                                   rt::LoopClock::time_point armedAt) {
  // Ticks keep to the arming time's 5 s grid, however late each one ran.
  for (std::int64_t n = 1; s->tickerGen == gen && !s->stopped; ++n) {
    // The posted tick in arm() covers the start; this loop's first tick comes one full interval
    // after arming.
    s->ticker->expires_at(armedAt + n * s->setup->timing.tick);
    boost::system::error_code ec;
    co_await s->ticker->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // The generation is tested before the ticker is touched again, because arm() may have replaced
    // it during the wait.
    if (ec || s->tickerGen != gen) co_return;
    s->tick();
  }
}

// Each path returns a value, which tick() relies on when it dereferences the result. A user test
// skips the demand check; for an automatic one, unknown demand counts as not quiet.
std::optional<ExperimentWait> AutoExperimentDriver::State::verdict(bool user) const {
  const auto& t = setup->timing;
  const auto& host = setup->host;
  if (connectedMs() < (user ? t.userAfter : t.quietAfter).count()) return ExperimentWait::tooSoon;
  if (host.busy()) return ExperimentWait::busy;
  if (user) return ExperimentWait::go;
  const auto bps = demandBps();
  if (!bps || *bps > kQuietBps) return ExperimentWait::demand;
  return ExperimentWait::go;
}

void AutoExperimentDriver::State::tick() {
  if (stopped || started) return;
  const bool user = userRequested;
  const auto& t = setup->timing;
  const auto& host = setup->host;
  // Only automatic tests run out of time. With the default limit, 600,000 ms still waits and
  // 600,001 ms gives up.
  if (!user && connectedMs() > t.giveUpAfter.count()) {
    log("experiment: no quiet moment in " + std::to_string(t.giveUpAfter.count() / 1000) +
        " s, no test on this connection" + lastWait());
    giveUp();
    return;
  }
  if (!host.live()) {
    waiting("notLive", "the session is not this plan's live session");
    return;
  }
  const ExperimentWait wait = *verdict(user);
  if (!user && wait == ExperimentWait::go) {
    // An absent answer is a wait of its own and is not read as "no saving".
    const auto saving = host.dataSavingNow();
    if (!saving) {
      waiting("dataSavingUnknown", "the system's answer on data saving is not known yet");
      return;
    }
    if (*saving) {
      waiting("dataSaving", "the system saves data or the network is metered");
      return;
    }
    if (host.cpuUnattributed()) {
      waiting("cpuUnattributed",
              "the CPU reading still holds the tunnel's traffic (machine busy mostly outside the VPN while "
              "the tunnel carried data)");
      return;
    }
  }
  switch (wait) {
    case ExperimentWait::go:
      // started is set inside the coroutine, not here; should another tick spawn a second one
      // first, start() returns at once for it.
      rt::spawn(executor, start(shared_from_this(), user));
      return;
    case ExperimentWait::tooSoon:
      waiting("tooSoon", std::string("the session is up less than ") + (user ? "10" : "60") + " s");
      return;
    case ExperimentWait::demand:
      // verdict() returns one value for both unknown and too high demand; the two get separate
      // keys here, so each is logged as its own wait.
      if (const auto bps = demandBps())
        waiting("demand", "the tunnel is in use (" + mbit2(*bps) + " Mbit/s, quiet is at most 1)");
      else
        waiting("demandUnknown", "the tunnel's demand is not known yet");
      return;
    case ExperimentWait::busy:
      waiting("busy", "the app measures the tunnel itself");
      return;
  }
}

void AutoExperimentDriver::abortIfRunning() {
  if ((_s->running || (_s->setup && _s->started)) && _s->abort) _s->abort->abort();
}

void AutoExperimentDriver::stop() {
  auto& s = *_s;
  if (s.setup) {
    // A plan driver stops once: later calls return here, so the log line is not repeated.
    if (s.stopped) return;
    if (!s.started) {
      if (!s.connectIntent)
        s.log("experiment: stopped before the session was up, no test");
      else
        s.log("experiment: the connection ended after " +
              std::to_string(std::llround(static_cast<double>(s.connectedMs()) / 1000.0)) +
              " s, before its test" + s.lastWait());
    }
    s.stopped = true;
    s.cancelTicker();
    if (s.abort) s.abort->abort();
    // The waiting user is answered now, even if a run is still winding down; start() later sees
    // the completer done and leaves it alone.
    s.completeUser(std::nullopt);
    return;
  }
  s.stopped = true;
  if (s.timer) s.timer->cancel();
  if (s.abort) s.abort->abort();
}

bool AutoExperimentDriver::stopped() const noexcept { return _s->stopped; }
bool AutoExperimentDriver::holdsIntent() const noexcept { return _s->intent; }
bool AutoExperimentDriver::running() const noexcept { return _s->running; }
std::optional<ExperimentAbort> AutoExperimentDriver::currentAbort() const { return _s->abort; }

}  // namespace qb

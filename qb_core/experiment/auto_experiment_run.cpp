// The driver's run: the gate, the after-wait check, the call into
// runAutoExperiment, the ledger store and the kept result.

#include <cmath>
#include <cstdio>
#include <exception>

#include "qb_core/experiment/auto_experiment_driver.hpp"
#include "qb_core/experiment/auto_experiment_driver_state.hpp"
#include "qb_core/optimizer/evidence_context.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb {

namespace {

// Matches the limit verdict() uses. Were this one lower, a tick could start a test that the gate
// then refuses, and an automatic test gets no second try.
constexpr double kQuietLimitBps = 1'000'000.0;

std::string twoDecimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Tells whether the ledger a run returns has to be written. Finished runs and the three listed
// skips are stored in any case; other skips only when the ledger differs from the one loaded,
// which spares a needless write.
bool storeRun(const ExperimentRun& run, const ExperimentLedger& loaded) {
  if (!run.skip) return true;
  switch (*run.skip) {
    case ExperimentSkip::gateClosed:
    case ExperimentSkip::testFailed:
    case ExperimentSkip::ledgerNotStored:
      return true;
    default:
      return !(run.ledger == loaded);
  }
}

// Names the charged amounts only where they differ from the measured bytes. With 1,000 B down
// charged as 1,040 and 500 B up without a charge, the text is " (tunnel 1040 B down, 500 B up)".
std::string charged(const ExperimentTestResult& r) {
  const std::int64_t down = r.downloadCharged.value_or(r.downloadBytes);
  const std::int64_t up = r.uploadCharged.value_or(r.uploadBytes);
  if (down == r.downloadBytes && up == r.uploadBytes) return {};
  return " (tunnel " + std::to_string(down) + " B down, " + std::to_string(up) + " B up)";
}

void directionReasons(std::vector<std::string>& out, std::string_view dir,
                      const std::optional<ThroughputWitness>& w, const std::optional<std::string>& note) {
  const std::string n(dir);
  const std::string suffix = note ? " (" + *note + ")" : std::string();
  // Without a witness there is nothing further to inspect, so this reason stands alone; with one,
  // the reasons below add up.
  if (!w) {
    out.push_back(n + " moved nothing" + suffix);
    return;
  }
  if (w->errored) out.push_back(n + " errored" + suffix);
  if (w->cutByCap) out.push_back(n + " cut by its byte cap");
  if (w->carrierChanged) out.push_back(n + " changed carrier");
  if (!w->tunnelVerified) out.push_back(n + " not verified through the tunnel");
  // 1,999 ms is too short; 2,000 ms passes if steady bytes were recorded.
  if (w->steadyMs < 2000 || !w->steadyBytes) out.push_back(n + " steady part too short");
  if (!w->dataPath || !w->udpActive) out.push_back(n + " carrier unknown");
  if (w->duringSetup) out.push_back(n + " during setup");
}

}  // namespace

// Prefers the steady part and falls back to the whole transfer. Bytes times 8,000 over
// milliseconds gives bit/s: 2,500,000 bytes in 2,000 ms are 10,000,000 bit/s. With no usable
// duration the rate is 0, which avoids a division by zero.
double witnessRateBps(const ThroughputWitness& w) {
  if (w.steadyBytes && w.steadyMs > 0)
    return static_cast<double>(*w.steadyBytes) * 8000.0 / static_cast<double>(w.steadyMs);
  if (w.durationMs >= 1) return static_cast<double>(w.bytes) * 8000.0 / static_cast<double>(w.durationMs);
  return 0;
}

std::string whyNotKept(const AutoExperimentRequest& request,
                       const std::optional<ExperimentTestResult>& result,
                       const std::optional<std::string>& afterWaitWhy) {
  std::vector<std::string> out;
  // An absent result is read as a default one, so the checks below need no separate branch.
  const ExperimentTestResult empty;
  const ExperimentTestResult& r = result ? *result : empty;
  const auto has = [&](std::string_view word) {
    return std::find(r.issues.begin(), r.issues.end(), word) != r.issues.end();
  };
  if (r.downloadBytes == 0 && r.uploadBytes == 0) {
    if (has("afterWait")) {
      out.push_back("not measured after the UDP path wait (" + afterWaitWhy.value_or("?") + ")");
    } else {
      std::string others;
      for (const auto& issue : r.issues)
        if (issue != "download" && issue != "upload") others += (others.empty() ? "" : ", ") + issue;
      if (!others.empty()) out.push_back("not measured (" + others + ")");
    }
  }
  // A discovery run is not evidence however well it went, so its directions are not examined.
  if (request.purpose == AutoExperimentPurpose::discovery) {
    out.emplace_back("a discovery sample is no evidence");
  } else {
    directionReasons(out, "download", r.download, r.downloadFailure);
    directionReasons(out, "upload", r.upload, r.uploadFailure);
    if (r.download && r.upload && r.download->flows != r.upload->flows)
      out.emplace_back("different flows in the two directions");
  }
  if (out.empty()) return "unknown";
  std::string joined;
  for (const auto& reason : out) joined += (joined.empty() ? "" : ", ") + reason;
  return joined;
}

// Returns nothing for an aborted run, for one that never reached a usable test point or failed the
// after-wait check, and when neither direction counts.
std::optional<ThroughputResult> experimentStallInput(const ExperimentRun& run) {
  if (!run.result || run.result->aborted) return std::nullopt;
  const auto& r = *run.result;
  for (const auto& issue : r.issues)
    if (issue == "noTestPoint" || issue == "testPointUnreachable" || issue == "testPointBusy" ||
        issue == "afterWait")
      return std::nullopt;
  const bool downMoved = r.download && r.download->bytes >= 1;
  // Upload needs proof that it went through the tunnel, while a single byte is enough for
  // download.
  const bool upGood = r.upload && r.upload->bytes >= 1 && r.upload->tunnelVerified;
  if (!downMoved && !upGood) return std::nullopt;
  ThroughputResult out;
  const std::optional<double> rtt = r.download && r.download->rttP95Ms
                                        ? r.download->rttP95Ms
                                        : (r.upload ? r.upload->rttP95Ms : std::nullopt);
  // The download's round-trip time wins over the upload's, and 0 stands for none. 12.5 ms becomes
  // 12,500 microseconds.
  out.latency = std::chrono::microseconds(std::llround(rtt.value_or(0) * 1000.0));
  if (downMoved) out.downMbps = witnessRateBps(*r.download) / 1'000'000.0;
  if (upGood) out.upMbps = witnessRateBps(*r.upload) / 1'000'000.0;
  if (!downMoved) out.errors.emplace_back("download");
  return out;
}

std::string AutoExperimentDriver::State::scrubbed(const std::string& text) const {
  // Without a scrubber the text is replaced by a dash, so raw test text does not reach the log.
  return setup->scrub ? setup->scrub(text) : std::string("-");
}

// Keys the learning by the lane of the request, not the lane the session is on.
std::string AutoExperimentDriver::State::stateKey() const {
  return setup->request ? autoLaneContextKey(setup->context, setup->request->lane)
                        : autoLaneContextKey(setup->context, AutoLane::tcpPrimary);
}

// Why an automatic test may not go on now for want of quiet, or none.
std::optional<std::string> AutoExperimentDriver::State::quietWhy(bool withRate) const {
  // Busy comes first because the app's own measuring would also show up as demand.
  if (setup->host.busy()) return "the app measures the tunnel itself";
  const auto bps = demandBps();
  if (!bps) return "the tunnel's demand is not known";
  // Only the after-wait check asks for the rate; the gate's reason stays a fixed text.
  if (*bps > kQuietLimitBps)
    return withRate ? "the tunnel is not quiet (" + twoDecimals(*bps / 1'000'000.0) + " Mbit/s)"
                    : std::string("the tunnel is not quiet");
  return std::nullopt;
}

boost::asio::awaitable<bool> AutoExperimentDriver::State::gate(bool user) {
  // Keeps State alive over the waits below, since the lambda holds only a plain this.
  auto self = shared_from_this();
  const auto& host = setup->host;
  const auto no = [this](std::string why) {
    gateWhy = std::move(why);
    return false;
  };
  if (!host.live()) co_return no("the session is not up");
  if (abort && abort->aborted()) co_return no("stopped");
  if (host.otherLoad()) {
    // A recorded refusal is what lets start() reopen the driver for another user try.
    refusal = ExperimentRefusal::otherLoad;
    co_return no("other processes keep the CPU busy");
  }
  // The user's wish outranks saving and quiet, so only the checks above bind a user test.
  if (user) co_return true;
  if (co_await host.powerSaving()) co_return no("saving energy");
  // An unknown answer passes here; tick() already held an automatic test back until an answer was
  // there.
  if (host.dataSavingNow() == true) co_return no("the system saves data or the network is metered");
  // The session may have dropped or the token been raised during the power query, so both are
  // asked again.
  if (!host.live()) co_return no("the session is not up");
  if (abort && abort->aborted()) co_return no("stopped");
  if (auto why = quietWhy(false)) co_return no(*why);
  co_return true;
}

// Repeats the gate's conditions, as they may have changed since, and adds the CPU checks.
// afterWaitWhy keeps the reason for whyNotKept() and the summary.
boost::asio::awaitable<bool> AutoExperimentDriver::State::afterWait(bool user) {
  auto self = shared_from_this();
  const auto& host = setup->host;
  const auto no = [this](std::string why) {
    afterWaitWhy = std::move(why);
    return false;
  };
  if (!host.live()) co_return no("the session is not up");
  if (abort && abort->aborted()) co_return no("stopped");
  if (host.otherLoad()) co_return no("other processes keep the CPU busy");
  if (!user) {
    if (co_await host.powerSaving()) co_return no("saving energy");
    if (host.dataSavingNow() == true) co_return no("the system saves data or the network is metered");
  }
  if (!host.live()) co_return no("the session is not up");
  if (abort && abort->aborted()) co_return no("stopped");
  if (!user) {
    if (auto why = quietWhy(true)) co_return no(*why);
    if (host.cpuUnattributed()) co_return no("the CPU reading still holds the tunnel's traffic");
  }
  if (host.cpuRoom()) co_return true;
  afterWaitWhy = "no CPU room (" + host.cpuRoomWhyNot().value_or("unknown") + ")";
  refusal = ExperimentRefusal::cpuRoom;
  // The refusal is learned only for a request with udpAccel, and only if the host says the CPU
  // sample was quiet and the refusal counts as evidence.
  if (setup->request && setup->request->udpAccel && !host.cpuSampleNotQuiet() && host.cpuRefusalIsEvidence())
    noteCpuRefused();
  co_return false;
}

void AutoExperimentDriver::State::noteCpuRefused() {
  if (!connectIntent || !setup->updateLearning) return;
  const std::int64_t atMs = setup->clock().time_since_epoch().count();
  const std::string key = stateKey();
  const std::string session = evidenceSessionId(*connectIntent);
  const std::string scope = setup->accountScope;
  // The change captures locals by reference, so updateLearning must apply it before it returns.
  setup->updateLearning(
      [&](AutoLearning learning) {
        // Learning that belongs to another account is handed back unchanged.
        if (learning.user != scope) return learning;
        const AutoUdpStability* found = learning.udpStability.find(key);
        // A key without an entry starts from an empty record.
        const AutoUdpStability base = found ? *found : AutoUdpStability{};
        return learning.withUdpStability(key, base.observeCpu(session, AutoUdpOutcome::cpuRefused, atMs));
      },
      setup->learningEpoch);
}

// Stores what the run taught, then logs one summary line and the test's notes. Pending evidence
// decides the wording: a run with only a rate hint changes the learning but is logged as not kept.
void AutoExperimentDriver::State::keep(const ExperimentRun& run) {
  if ((run.pending || run.rateHint) && setup->updateLearning) {
    const std::string key = stateKey();
    const std::int64_t nowMs = setup->clock().time_since_epoch().count();
    setup->updateLearning(
        [&](AutoLearning learning) {
          // Both changes go in together or not at all, depending on the account.
          if (learning.user != setup->accountScope) return learning;
          if (run.pending) learning = learning.withPending(*run.pending);
          if (run.rateHint) learning = learning.withRateHint(key, *run.rateHint, nowMs);
          return learning;
        },
        setup->learningEpoch);
  }
  if (!run.skip) {
    const ExperimentTestResult empty;
    const ExperimentTestResult& r = run.result ? *run.result : empty;
    log("experiment: ran " + std::to_string(r.downloadBytes) + " B down, " + std::to_string(r.uploadBytes) +
        " B up" + (run.result ? charged(r) : std::string()) + ", " +
        (run.pending ? std::string("result kept")
                     : "result not kept: " + whyNotKept(*setup->request, run.result, afterWaitWhy)));
  } else {
    std::string line = "experiment: not run (" + std::string(name(*run.skip));
    if (run.refusal) line += ", " + std::string(name(*run.refusal));
    if (*run.skip == ExperimentSkip::gateClosed && gateWhy) line += ": " + *gateWhy;
    log(line + ")");
  }
  // A note is the test's own text (addresses, hosts): it goes through the
  // host's scrubber before it reaches the log.
  if (run.result)
    for (const auto& note : run.result->notes) log("experiment: " + scrubbed(note));
}

AutoExperimentArgs AutoExperimentDriver::State::argsFor(const std::shared_ptr<State>& s, bool user,
                                                        const ExperimentLedger& ledger, MillisTime now) {
  // Requires a setup with a request, a connectIntent and a token set by start(); each is
  // dereferenced without a check.
  const AutoExperimentSetup& setup = *s->setup;
  const VpnStatus status = setup.host.status();
  AutoExperimentArgs args;
  // The callbacks hold State by shared_ptr, so it lives as long as runAutoExperiment keeps them.
  args.afterWait = [s, user]() { return s->afterWait(user); };
  args.capRevisionAtConnect = setup.capRevision;
  args.context = setup.context;
  args.effective = status.effective;
  args.gate = [s, user]() { return s->gate(user); };
  args.intent = *s->connectIntent;
  args.lane = s->lane.value_or(AutoLane::tcpPrimary);
  args.ledger = ledger;
  // The same instant the ledger was loaded with, so both agree on the time; reload below reads the
  // clock afresh.
  args.clock = LedgerClock{now.time_since_epoch().count()};
  args.save = [s](const ExperimentLedger& l) -> boost::asio::awaitable<void> {
    s->setup->saveLedger(l);
    co_return;
  };
  args.planId = setup.planId;
  args.reload = [s]() -> boost::asio::awaitable<ExperimentLedger> {
    co_return s->setup->loadLedger(s->setup->clock());
  };
  args.request = *setup.request;
  args.reservationId = setup.newId();
  args.runTest = [s, user](ExperimentTestPlan plan) -> boost::asio::awaitable<ExperimentTestResult> {
    ExperimentCounterRead counters = [s]() -> boost::asio::awaitable<std::optional<TunnelCounters>> {
      // Waits for the next status so the counters are newer than the request. If the session is no
      // longer connected there are no counters, rather than stale ones.
      co_await s->setup->host.nextStatus();
      const VpnStatus now = s->setup->host.status();
      if (now.state != VpnState::connected) co_return std::nullopt;
      co_return TunnelCounters{now.bytesIn, now.bytesOut};
    };
    ExperimentCarrierRead carrier = [s]() {
      const VpnStatus now = s->setup->host.status();
      ExperimentCarrier c;
      if (now.effective) {
        c.dataPath = now.effective->dataPath;
        c.udpActive = now.effective->udpActive;
      }
      return c;
    };
    co_return co_await s->setup->runner(std::move(plan), *s->abort, counters, carrier, user);
  };
  args.userStarted = user;
  return args;
}

// Runs the experiment from ledger load to stored result. A failure is logged and not passed on,
// and a waiting user is answered on each path.
boost::asio::awaitable<void> AutoExperimentDriver::State::start(std::shared_ptr<State> s, bool user) {
  if (s->started) co_return;
  // Set before the first wait, so a second spawned start() returns above and ticks do nothing.
  s->started = true;
  s->running = true;
  s->refusal.reset();
  s->afterWaitWhy.reset();
  s->gateWhy.reset();
  s->cancelTicker();
  s->abort = ExperimentAbort{};
  std::optional<ExperimentRun> result;
  try {
    const MillisTime now = s->setup->clock();
    const ExperimentLedger loaded = s->setup->loadLedger(now);
    // stop() may land between the tick that spawned this coroutine and its first step. The token
    // did not exist then and could not be raised, so an automatic test checks the flag.
    if (s->stopped && !user) {
      s->log("experiment: stopped while the ledger was read, nothing reserved");
      s->running = false;
      s->completeUser(std::nullopt);
      co_return;
    }
    ExperimentRun run = co_await runAutoExperiment(argsFor(s, user, loaded, now));
    // Copied before the ledger is saved, so if a later step throws the user still receives the
    // run.
    result = run;
    if (user && run.skip == ExperimentSkip::ledgerRefused && run.refusal == LedgerRefusal::userDailyLimit)
      s->refusal = ExperimentRefusal::dailyLimit;
    // The ledger is stored before the learning changes and the hook runs.
    if (storeRun(run, loaded)) s->setup->saveLedger(run.ledger);
    s->keep(run);
    if (!user && s->setup->onResult) {
      // The hook has its own handler, so its failure is logged apart from a failure of the test.
      try {
        s->setup->onResult(run, *s->setup->request);
      } catch (...) {
        s->log("experiment: the result hook failed (" + errorTypeName(std::current_exception()) + ")");
      }
    }
  } catch (...) {
    s->log("experiment: failed (" + errorTypeName(std::current_exception()) + ")");
  }
  s->running = false;
  // Taken before userDone may be reset below, so the caller of this run still gets its answer.
  auto done = s->userDone;
  if (user && s->refusal && !s->stopped) {
    // A refused user test leaves the driver ready for another try.
    s->started = false;
    // The ticker is already cancelled, so nothing restarts alone; the next startUser() makes a new
    // completer and arms again.
    s->userRequested = false;
    s->abort.reset();
    s->userDone.reset();
  }
  // Comes last, so a caller woken by it finds the driver ready and may ask again at once. After
  // stop() the completer is already done and is left alone.
  if (done && !done->isCompleted()) done->complete(std::move(result));
}

}  // namespace qb

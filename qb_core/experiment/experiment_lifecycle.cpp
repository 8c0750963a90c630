/*
 * Carries one speed experiment from request to evidence. runAutoExperiment checks the live
 * session, reserves bytes in the ledger, saves that ledger, asks the gate, runs the test, then
 * cancels or commits the reservation on a freshly read ledger. The order matters: the reservation
 * is saved before the test moves any bytes, and every early exit returns the ledger as it stands
 * at that point. The plan builders turn a reservation into byte budgets and timings, and
 * nextRateHint turns the measured result into expected rates for a later request.
 */
#include "qb_core/experiment/experiment_lifecycle.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "qb_core/optimizer/evidence_rounds.hpp"

namespace qb {

namespace {

// ceil((100 + h) x rate / 100), held inside what the ledger reads: a larger
// figure is refused there as an invalid request.
std::int64_t withHeadroom(std::int64_t rate, std::int64_t headroom) {
  // The product is formed in 128 bits because a large rate times 125 could overflow 64. Adding 99
  // before the division rounds up: rate 1001 with headroom 25 gives 125125 + 99 = 125224, so 1252.
  const __int128 scaled = (static_cast<__int128>(rate) * (100 + headroom) + 99) / 100;
  return static_cast<std::int64_t>(std::min<__int128>(scaled, kLedgerMaxInt + static_cast<__int128>(1)));
}

// Turns a zero or negative limit into no limit at all, so the ledger options never carry such a
// value.
std::optional<std::int64_t> positive(std::optional<std::int64_t> v) { return v && *v > 0 ? v : std::nullopt; }

struct DirectionHint {
  std::optional<std::int64_t> value;
  bool capWithoutSteady = false;
};

// Estimates one direction's rate in bits per second. Without a base, the steady rate or else the
// mean is used, the mean doubled when the budget ran out first. With a base, only a run that hit
// its budget yields a value; otherwise the result is empty and the caller keeps the base.
DirectionHint hintOf(std::int64_t budget, std::int64_t bytes, const std::optional<ThroughputWitness>& w,
                     std::optional<std::int64_t> base, std::optional<std::int64_t> limit) {
  DirectionHint out;
  // Using 95 percent of the budget already counts as hitting it: 950 of 1000 bytes does, 949 does
  // not.
  const bool capHit = budget > 0 && static_cast<__int128>(bytes) * 100 >= static_cast<__int128>(budget) * 95;
  std::optional<double> steady;
  // Bytes over milliseconds times 8000 is bits per second: 1,000,000 bytes in 2000 ms gives
  // 4,000,000.
  if (w && w->steadyBytes && w->steadyMs > 0)
    steady = static_cast<double>(*w->steadyBytes) * 8'000.0 / static_cast<double>(w->steadyMs);
  std::optional<double> mean;
  if (w)
    mean = w->durationMs < 1 ? 0.0
                             : static_cast<double>(w->bytes) * 8'000.0 / static_cast<double>(w->durationMs);
  out.capWithoutSteady = capHit && !steady;
  std::optional<double> v;
  if (!base) {
    v = steady ? steady : mean;
    if (v && capHit && !steady) *v *= 2.0;
  } else {
    // A run that ended with budget to spare does not change a known rate.
    if (!capHit) return out;
    // A capped run raises the base by at least a quarter. With base 10,000,000, a steady
    // 11,000,000 gives 12,500,000, and no steady rate gives 20,000,000.
    v = steady ? std::max(*steady, 1.25 * static_cast<double>(*base)) : 2.0 * static_cast<double>(*base);
  }
  if (!v || !std::isfinite(*v)) return out;
  const double rounded = std::round(*v);
  if (rounded < 1.0) return out;
  // Converting a double beyond the 64-bit range is undefined, so the check sits just below that
  // range and the cast runs only under it.
  std::int64_t r = rounded >= 9.2e18 ? kLedgerMaxInt : static_cast<std::int64_t>(rounded);
  if (limit) r = std::min(r, *limit);
  out.value = r;
  return out;
}

}  // namespace

// Returns the first reason that applies, so the order of the checks decides which skip is
// reported. An empty result means the session can carry the run.
std::optional<ExperimentSkip> experimentSessionCheck(const AutoExperimentRequest& request,
                                                     AutoLane sessionLane,
                                                     const std::optional<EffectiveTunnelProfile>& effective) {
  if (sessionLane != request.lane) return ExperimentSkip::notTcpPrimary;
  const auto expected = laneOwnPath(request.lane);
  // Everything dereferenced below is tested here first; one unknown field is enough to skip.
  if (!effective || !effective->grantedConnections || !effective->liveConnections || !effective->halfActive ||
      !effective->dataPath || !effective->udpActive)
    return ExperimentSkip::effectiveUnknown;
  const auto& e = *effective;
  if (request.pair && (*e.grantedConnections != request.pair->count || *e.halfActive != request.pair->half))
    return ExperimentSkip::pairNotApplied;
  // An accelerated request passes in two states: UDP is active now, or the session is still on the
  // lane's own path, acceleration was requested and the request allows waiting for it.
  if (request.udpAccel) {
    const bool on = *e.dataPath == EffectiveDataPath::udpAccel && *e.udpActive;
    const bool coming =
        e.dataPath == expected && !*e.udpActive && e.udpAccelRequested.value_or(false) && request.udpWait;
    if (!on && !coming) return ExperimentSkip::udpNotActive;
  } else if (request.purpose != AutoExperimentPurpose::discovery) {
    // Other runs need the lane's own path with UDP inactive, so that the figures belong to that
    // carrier. Discovery takes whatever path is there.
    if (e.dataPath != expected || *e.udpActive) return ExperimentSkip::carrierNotTcp;
  }
  if (*e.liveConnections < *e.grantedConnections) return ExperimentSkip::notFullyUp;
  return std::nullopt;
}

// Gives a wait only when the request asks for one and is not discovery. The UDP path must come up
// only if the request is for acceleration; otherwise the wait may end without it.
std::optional<UdpPathWait> experiment_detail::udpWaitOf(const AutoExperimentRequest& request) {
  if (!request.udpWait || request.purpose == AutoExperimentPurpose::discovery) return std::nullopt;
  UdpPathWait wait;
  wait.duration = std::chrono::milliseconds(15'000);
  wait.requireUp = request.udpAccel;
  return wait;
}

// Builds the automatic test's plan with exactly the bytes and direction time that were reserved.
// Discovery uses a shorter ramp and window, 700 + 1300 = 2000 ms against 3000 ms for the other
// purposes.
ExperimentTestPlan experimentPlanFor(const AutoExperimentRequest& request,
                                     const ExperimentReservation& reservation,
                                     ExperimentAfterWait afterWait) {
  const bool discovery = request.purpose == AutoExperimentPurpose::discovery;
  ExperimentTestPlan plan;
  plan.flows = kExperimentFlows;
  plan.downloadBytes = reservation.downloadBytes;
  plan.uploadBytes = reservation.uploadBytes;
  plan.rampMs = discovery ? 700 : 1'000;
  plan.windowMs = discovery ? 1'300 : 2'000;
  plan.maxDirectionMs = reservation.maxDirectionMs;
  plan.totalMs = 15'000;
  plan.discovery = discovery;
  plan.udpWait = experiment_detail::udpWaitOf(request);
  // The callback goes along only when there is a wait for it to follow.
  if (plan.udpWait) plan.afterWait = std::move(afterWait);
  return plan;
}

// Used twice in a user's run: first without a reservation, to work out how many bytes to ask the
// ledger for, then with the granted one, so that the plan spends what was reserved.
ExperimentTestPlan experimentPlanForUser(const AutoExperimentRequest& request, ExperimentAfterWait afterWait,
                                         const std::optional<ExperimentReservation>& reservation) {
  const std::int64_t cap = request.metered ? 67'108'864 : 268'435'456;
  const auto budget = [&](std::optional<std::int64_t> fromReservation, std::int64_t rate,
                          std::optional<std::int64_t> limit) -> std::int64_t {
    // A reserved figure wins over any estimate. Without rates each direction gets 4 MiB; with
    // rates it gets twice the reservation size for the limited rate, up to 64 MiB when metered and
    // 256 MiB otherwise.
    if (fromReservation) return *fromReservation;
    if (!request.rates) return 4'194'304;
    const std::int64_t r = limit ? std::min(rate, *limit) : rate;
    const __int128 twice = static_cast<__int128>(reservationBytes(r)) * 2;
    return static_cast<std::int64_t>(std::min<__int128>(twice, cap));
  };
  ExperimentTestPlan plan;
  plan.flows = kExperimentFlows;
  plan.downloadBytes = budget(reservation ? std::optional(reservation->downloadBytes) : std::nullopt,
                              request.rates ? request.rates->down : 0, request.downloadLimitBps);
  plan.uploadBytes = budget(reservation ? std::optional(reservation->uploadBytes) : std::nullopt,
                            request.rates ? request.rates->up : 0, request.uploadLimitBps);
  plan.rampMs = 1'000;
  plan.windowMs = 2'000;
  plan.maxDirectionMs = kExperimentDirectionMs;
  plan.totalMs = 15'000;
  plan.discovery = false;
  plan.udpWait = experiment_detail::udpWaitOf(request);
  if (plan.udpWait) plan.afterWait = std::move(afterWait);
  return plan;
}

// With known rates, one direction's new value is enough and the other keeps its old rate. Without
// them both directions are needed, since half a pair is no usable hint.
std::optional<AutoRates> nextRateHint(const AutoExperimentRequest& request, const ExperimentTestPlan& plan,
                                      const ExperimentTestResult& result) {
  const auto& rates = request.rates;
  const DirectionHint down =
      hintOf(plan.downloadBytes, result.downloadBytes, result.download,
             rates ? std::optional(rates->down) : std::nullopt, request.downloadLimitBps);
  const DirectionHint up = hintOf(plan.uploadBytes, result.uploadBytes, result.upload,
                                  rates ? std::optional(rates->up) : std::nullopt, request.uploadLimitBps);
  if (rates) {
    if (!down.value && !up.value) return std::nullopt;
    return AutoRates{down.value.value_or(rates->down), up.value.value_or(rates->up), false};
  }
  if (!down.value || !up.value) return std::nullopt;
  // The flag tells that at least one direction hit its budget before a steady rate was seen, so
  // its value is a doubled mean.
  return AutoRates{*down.value, *up.value, down.capWithoutSteady || up.capWithoutSteady};
}

namespace {

// The ledger's reservation for the run: a user test's bytes as planned; an
// automatic test's from the expected rates with headroom, halved while the
// day cannot fit it.
LedgerReserve reserveFor(const AutoExperimentArgs& args, const std::string& sessionId,
                         const std::string& contextKey) {
  const AutoExperimentRequest& request = args.request;
  // A user's test asks once for the full planned bytes and is not retried with less.
  if (args.userStarted) {
    const ExperimentTestPlan wanted = experimentPlanForUser(request);
    LedgerReserveOptions o;
    o.downloadBytes = wanted.downloadBytes;
    o.uploadBytes = wanted.uploadBytes;
    return args.ledger.reserve(args.context.accountScope, contextKey, args.reservationId,
                               ExperimentKind::userTest, request.metered, args.clock, sessionId, o);
  }
  const ExperimentKind kind = request.purpose == AutoExperimentPurpose::discovery
                                  ? ExperimentKind::discovery
                                  : ExperimentKind::challenger;
  LedgerReserve reserved;
  ExperimentLedger ledger = args.ledger;
  std::int64_t headroom = 25;
  // Six attempts cover the whole halving sequence of 25, 12, 6, 3, 1 and 0 percent. A rate of
  // 8,000,000 is thus asked for as 10,000,000, then 8,960,000, and at last as itself.
  for (int attempt = 0; attempt < 6; ++attempt) {
    LedgerReserveOptions o;
    if (request.rates) {
      o.downloadBps = withHeadroom(request.rates->down, headroom);
      o.uploadBps = withHeadroom(request.rates->up, headroom);
    }
    o.downloadLimitBps = positive(request.downloadLimitBps);
    o.uploadLimitBps = positive(request.uploadLimitBps);
    o.dailyBytes = positive(request.dailyBytes);
    o.rolling = request.rolling;
    reserved = ledger.reserve(args.context.accountScope, contextKey, args.reservationId, kind,
                              request.metered, args.clock, sessionId, o);
    // The next attempt starts from the ledger this one returned, so its changes are not lost.
    ledger = reserved.ledger;
    // Only a cannotFit refusal can be cured by asking for less; any other ends the loop.
    if (reserved.reservation || reserved.refusal != LedgerRefusal::cannotFit || headroom == 0) break;
    headroom /= 2;
  }
  return reserved;
}

// The record whose witnesses wait for the session's journal entry.
PendingExperiment pendingOf(const AutoExperimentArgs& args, const std::string& sessionId,
                            const std::string& contextKey, const ExperimentTestResult& result) {
  PendingExperiment pending;
  pending.sessionId = sessionId;
  pending.planId = args.planId;
  pending.contextKey = contextKey;
  pending.purpose = args.request.purpose;
  pending.download = result.download;
  pending.upload = result.upload;
  // The revision seen at connect is preferred; the context's current one stands in when none was
  // captured.
  pending.capRevisionAtConnect =
      args.capRevisionAtConnect ? args.capRevisionAtConnect : args.context.cap.revision;
  pending.atMs = args.clock.wallMs;
  pending.userStarted = args.userStarted;
  return pending;
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine's frame: the request
// reference and the lambda below stay valid across each suspension.
boost::asio::awaitable<ExperimentRun> runAutoExperiment(AutoExperimentArgs args) {
  ExperimentRun run;
  run.ledger = args.ledger;
  const AutoExperimentRequest& request = args.request;
  if (request.userOnly && !args.userStarted) {
    run.skip = ExperimentSkip::userOnly;
    co_return run;
  }
  // Checked before reserving, so an unsuitable session leaves the ledger as it was.
  if (const auto skip = experimentSessionCheck(request, args.lane, args.effective)) {
    run.skip = skip;
    co_return run;
  }
  const std::string sessionId = evidenceSessionId(args.intent);
  const std::string contextKey = args.context.key();
  const bool userTest = args.userStarted;

  const LedgerReserve reserved = reserveFor(args, sessionId, contextKey);
  run.ledger = reserved.ledger;
  if (!reserved.reservation) {
    run.skip = ExperimentSkip::ledgerRefused;
    run.refusal = reserved.refusal.value_or(LedgerRefusal::invalidRequest);
    co_return run;
  }
  const ExperimentReservation reservation = *reserved.reservation;
  const std::string& id = reservation.id;
  const ExperimentLedger afterReserve = reserved.ledger;

  bool saved = false;
  try {
    // With no save callback the reservation counts as stored; only a throwing save stops the run.
    if (args.save) co_await args.save(afterReserve);
    saved = true;
  } catch (const std::exception&) {
    saved = false;
  }
  if (!saved) {
    // Nothing has moved yet, so the reservation is cancelled with zero bytes charged.
    run.ledger = afterReserve.cancel(id, 0, 0);
    run.skip = ExperimentSkip::ledgerNotStored;
    co_return run;
  }

  // Settling works on what is stored now, so that changes others made while
  // the test ran are kept.
  const auto freshRead = [&]() -> boost::asio::awaitable<ExperimentLedger> {
    // A missing or failing reload falls back to the ledger held since the reservation, which still
    // contains the id to settle.
    try {
      if (args.reload) co_return co_await args.reload();
    } catch (const std::exception&) {
    }
    co_return afterReserve;
  };

  // The gate is closed by default: a missing or throwing callback refuses the run.
  bool open = false;
  try {
    if (args.gate) open = co_await args.gate();
  } catch (const std::exception&) {
    open = false;
  }
  if (!open) {
    // This await stands outside the handler because co_await is not allowed inside a catch block.
    const ExperimentLedger fresh = co_await freshRead();
    run.ledger = fresh.cancel(id, 0, 0);
    run.skip = ExperimentSkip::gateClosed;
    co_return run;
  }

  const ExperimentTestPlan plan = userTest ? experimentPlanForUser(request, args.afterWait, reservation)
                                           : experimentPlanFor(request, reservation, args.afterWait);
  std::optional<ExperimentTestResult> result;
  try {
    if (args.runTest) result = co_await args.runTest(plan);
  } catch (const std::exception&) {
    result.reset();
  }
  if (!result) {
    // The reservation stays open and keeps counting in full for its day.
    run.ledger = co_await freshRead();
    run.skip = ExperimentSkip::testFailed;
    co_return run;
  }

  // The charged figure, when there is one, is what the ledger is told; the counted bytes only
  // stand in for it.
  const std::int64_t down = result->downloadCharged.value_or(result->downloadBytes);
  const std::int64_t up = result->uploadCharged.value_or(result->uploadBytes);
  const ExperimentLedger fresh = co_await freshRead();
  // An aborted or empty test is cancelled rather than committed, yet the cancel still passes on
  // the bytes to charge.
  const bool nothing = result->aborted || (result->downloadBytes == 0 && result->uploadBytes == 0);
  run.ledger = nothing ? fresh.cancel(id, down, up) : fresh.commit(id, down, up);
  run.result = result;
  // An aborted test ran beside something that disturbed it: its rates are
  // no evidence and no hint.
  if (result->aborted) co_return run;
  run.rateHint = nextRateHint(request, plan, *result);
  // Discovery ends with a rate hint and leaves no pending record.
  if (request.purpose == AutoExperimentPurpose::discovery) co_return run;

  PendingExperiment pending = pendingOf(args, sessionId, contextKey, *result);
  if (pending.usable()) run.pending = std::move(pending);
  co_return run;
}

}  // namespace qb

// The user speed test (PlanExperiments): the offer of a test the day's automatic budget does
// not allow, the user's run of it through the plan run's driver (180 s at
// most), the refusal shown, the finished test in the connection history,
// and the stall bookkeeping an experiment feeds.

#include "app/connection/user_speed_measure.hpp"

#include <chrono>
#include <cmath>
#include <exception>

#include "app/connection/connect_tuning.hpp"
#include "app/connection/mtu_work.hpp"
#include "app/connection/plan_experiments.hpp"
#include "app/connection/plan_path.hpp"
#include "app/connection/status_display.hpp"
#include "qb_core/runtime/timeout.hpp"
#include "qb_core/settings/error_type_name.hpp"

namespace qb::app {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kUserTestMiB = 1'048'576;
// A user test that has not ended by then stops the driver.
constexpr auto kUserTestLimit = std::chrono::seconds(180);

}  // namespace

std::int64_t userTestDataMiB(const ExperimentTestPlan& plan) noexcept {
  const std::int64_t bytes =
      std::max<std::int64_t>(plan.downloadBytes, 0) + std::max<std::int64_t>(plan.uploadBytes, 0);
  return bytes / kUserTestMiB;
}

std::optional<AutoUserTestOffer> userTestOfferFor(const AutoExperimentRequest& request, AutoLane lane,
                                                  const std::optional<EffectiveTunnelProfile>& effective) {
  if (!request.pair) return std::nullopt;
  const ExperimentTestPlan plan = experimentPlanForUser(request);
  AutoUserTestOffer offer;
  offer.count = request.pair->count;
  offer.half = request.pair->half;
  offer.needsReconnect = experimentSessionCheck(request, lane, effective).has_value();
  offer.dataMiB = userTestDataMiB(plan);
  offer.udpAcceleration = request.udpAccel;
  // The request compares UDP acceleration (it waits for the UDP path) and
  // runs this side of it with acceleration off.
  offer.udpOffCheck =
      request.purpose == AutoExperimentPurpose::challenger && !request.udpAccel && request.udpWait;
  return offer;
}

void PlanExperiments::publishUserTestOffer(PlanRun& run) {
  std::optional<AutoUserTestOffer> offer;
  const bool current = _current(run);
  if (run.driver && run.driver->userTestOffered() && current &&
      _display.status().state == VpnState::connected && run.connectedLane && run.driver->request())
    offer = userTestOfferFor(*run.driver->request(), *run.connectedLane, _display.status().effective);
  if (_ctx.view().userTest == offer) return;
  _publish({.userTest = offer});
}

asio::awaitable<void> PlanExperiments::startUserTest(PlanRun& run) {
  if (!_mounted() || !run.driver || !_current(run)) co_return;
  // A second ask while one runs joins nothing here: the running test ends
  // it, and its result is recorded once.
  if (_userTestRunning) co_return;
  // The run is held for the wait: a run that another replaced meanwhile
  // stays readable, and its driver with it.
  const std::shared_ptr<PlanRun> held = _plan.run().shared();
  const std::shared_ptr<AutoExperimentDriver> driver = run.driver;
  const auto life = _ctx.life.view();
  _userTestRunning = true;
  _publish({.testing = true, .userTest = kClear, .userTestRefusal = kClear});
  std::optional<ExperimentRun> result;
  try {
    auto done = co_await rt::tryWithTimeout(driver->startUser(), kUserTestLimit);
    if (done) {
      result = std::move(*done);
    } else {
      // Ends all testing on this session; the driver's waiter gets nothing.
      driver->stop();
    }
  } catch (const std::exception& e) {
    if (life.alive()) _log("experiment: the user test failed (" + errorTypeName(e) + ")");
  }
  if (!life.alive()) co_return;
  afterUserTest(*held, std::move(result));
}

void PlanExperiments::afterUserTest(PlanRun& run, std::optional<ExperimentRun> result) {
  _userTestRunning = false;
  if (!_mounted()) return;
  const bool current = _current(run);
  std::optional<ExperimentRefusal> refusal;
  if (current && _display.status().state == VpnState::connected && run.driver)
    refusal = run.driver->refusal();
  _publish({.testing = _hooks.ownTests() > 0, .userTestRefusal = refusal});
  if (run.driver && run.driver->refusal()) {
    // The user may try again; a run another replaced meanwhile would only
    // clear the offer of the one in force.
    if (current) publishUserTestOffer(run);
    return;
  }
  if (!result || !result->result || !_ctx.session() || !run.id || _ctx.session()->planId != run.id) return;
  const std::shared_ptr<Session> session = _ctx.session();
  if (auto stall = experimentStallInput(*result)) noteExperimentStall(*session, *stall);
  if (_ctx.deps.diagnostics) {
    try {
      _ctx.deps.diagnostics->upsert(_userTestEntry(*session, *result->result));
    } catch (const std::exception& e) {
      _log("diagnostics: the user test was not recorded (" + errorTypeName(e) + ")");
    }
  }
  // The re-probe a second stall asks for runs once no test shows.
  if (!_ctx.view().testing) _mtu.reprobeIfWanted(session);
}

void PlanExperiments::noteExperimentStall(Session& session, const ThroughputResult& stall) {
  if (stall.downMbps || session.stallNoted) return;
  session.stallNoted = true;
  _hooks.noteStall(session, stall);
}

DiagnosticsEntry PlanExperiments::_userTestEntry(const Session& session,
                                                 const ExperimentTestResult& result) const {
  const DiagnosticsEntry& record = session.entry;
  const ConnectionViewState& view = _ctx.view();
  DiagnosticsEntry e;
  e.time = _tuning.uniqueNow(_tuning._history());
  e.fingerprint = record.fingerprint;
  e.profile = record.profile;
  e.explored = record.explored;
  e.port = record.port;
  e.lane = record.lane;
  e.accountScope = record.accountScope;
  e.policyRevision = record.policyRevision;
  e.sizes = record.sizes;
  e.automatic = true;
  e.serverId = view.vpn.serverId ? view.vpn.serverId : record.serverId;
  const auto& down = result.download;
  const auto& up = result.upload;
  std::optional<double> rttMs = down ? down->rttP95Ms : std::nullopt;
  if (!rttMs && up) rttMs = up->rttP95Ms;
  if (rttMs) {
    // Whole microseconds, kept in the record's milliseconds as every test's.
    const std::chrono::microseconds us(std::llround(*rttMs * 1000.0));
    e.latency = std::chrono::duration_cast<DiagnosticsEntry::Millis>(us);
  }
  if (down) e.downMbps = witnessRateBps(*down) / 1'000'000.0;
  if (up) e.upMbps = witnessRateBps(*up) / 1'000'000.0;
  e.connections = view.vpn.connections;
  e.errors = result.issues;
  std::optional<bool> udp = down ? down->udpActive : std::nullopt;
  if (!udp && up) udp = up->udpActive;
  e.measuredOverUdp = udp.value_or(false);
  e.planLimitMbps = _tuning.accountPlanLimit();
  e.effective = view.vpn.effective;
  if (down || up) {
    e.flows = static_cast<int>(down ? down->flows : up->flows);
    e.speedSource = "experiment";
  }
  e.schema = 2;
  return e;
}

}  // namespace qb::app

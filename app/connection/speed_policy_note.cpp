// The speed policy kept with the learning of the signed-in account, the
// plan run's UDP acceleration note and the CPU notes it takes (the machine
// load, the acceleration pressure), and why a plan session runs no test.

#include "app/connection/speed_policy_note.hpp"

#include "app/connection/plan_path.hpp"
#include "app/connection/session_notes.hpp"
#include "app/connection/status_display.hpp"
#include "app/connection/status_notes.hpp"
#include "qb_core/optimizer/cpu_budget.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

namespace asio = boost::asio;

// The first failing check wins, so the line names one cause. The wake recovery is tested before
// experimentAsked, so a recovery gets no driver even when an experiment was asked for.
std::optional<std::string> noExperimentDriverWhy(const std::optional<AutoDecision>& decision, bool testsOn,
                                                 bool contextKnown, bool experimentAsked, bool accountKnown,
                                                 ConnectOrigin origin) {
  const std::string none = "; no test on this connection";
  if (!testsOn) return "auto experiment: tests are off in this build" + none;
  if (!contextKnown) return "auto experiment: no learning context for this network" + none;
  if (!accountKnown) return "auto experiment: no account to learn for" + none;
  if (origin == ConnectOrigin::wakeRecovery)
    return "auto experiment: a recovery after the device woke" + none;
  if (experimentAsked) return std::nullopt;
  // With two reasons a and b the line reads "auto experiment: none asked (a, b); no test on this
  // connection"; without a decision or reasons the parentheses are left out.
  std::string reasons;
  if (decision) {
    for (const AutoReason reason : decision->reasons) {
      if (!reasons.empty()) reasons += ", ";
      reasons += name(reason);
    }
  }
  return "auto experiment: none asked" + (reasons.empty() ? std::string() : " (" + reasons + ")") + none;
}

// Starts the work without waiting for it. The coroutine takes the account and the user by value,
// because the references given here may end before it resumes.
void PlanPath::keepSpeedPolicy(const AccountInfo& account, const std::string& user) {
  if (!_ctx.deps.hostLink || !_ctx.deps.learning || !_ctx.deps.autoPlanSwitch) return;
  if (!_ctx.deps.settingsStore().load().autoTuning) return;
  rt::spawn(_ctx.deps.executor, _keepSpeedPolicyRun(account, user));
}

asio::awaitable<void> PlanPath::_keepSpeedPolicyRun(AccountInfo account, std::string user) {
  auto life = _ctx.life.view();
  // Taken into locals before the wait. After it, the members are touched only once life has said
  // that the object still exists, which is why life.alive() stands before _mounted() below.
  auto link = _ctx.deps.hostLink;
  auto store = _ctx.deps.learning;
  auto ledger = _ctx.deps.ledger;
  std::optional<std::string> scope;
  try {
    scope = co_await link->accountScope(user);
  } catch (const std::exception&) {
    // A link that fails gives no scope: nothing is touched.
  }
  if (!scope || !life.alive() || !_mounted()) co_return;
  std::optional<std::string> previous;
  try {
    store->update([&](const AutoLearning& stored) {
      // Worked out from the stored user and policy before forAccount rebuilds the learning for
      // this scope, since the decision needs to know whose policy was stored.
      const auto policy =
          AutoLearning::keepSpeedPolicy(account.speedPolicy, stored.speedPolicy, stored.user, *scope);
      // Set only when another user was stored. With no stored user, or the same one, previous
      // stays empty and the ledger is left alone.
      if (stored.user && *stored.user != *scope) previous = stored.user;
      return AutoLearning::forAccount(stored, *scope).copyWith({.speedPolicy = policy});
    });
  } catch (const std::exception& e) {
    _log("auto learning: not stored (" + errorTypeName(e) + ")");
    co_return;
  }
  // Reached only after the update went through: a failed store returns above, so the ledger is not
  // cleared while the learning still belongs to the other account.
  if (!previous) co_return;
  _log("auto learning: another account, learning state cleared");
  if (!_mounted() || !ledger) co_return;
  try {
    ledger->clearAccount(*previous, _now());
  } catch (const std::exception& e) {
    _log("auto learning: the ledger kept the other account (" + errorTypeName(e) + ")");
  }
}

void PlanPath::publishUdpNote(PlanRun& run) {
  // The run is compared by address with the one held in _run, so a run that is no longer the
  // current one cannot publish over it.
  if (!run.udpNote || !_run || &*_run != &run || !_mounted()) return;
  const AutoUdpNoteResult result = autoUdpNoteOf(*run.udpNote);
  const AutoUdpNoteUntil note{result.note, result.untilMs};
  const std::optional<AutoTestWait> wait = autoTestWaitOf(*run.udpNote, result.note);
  // The view and the log are deduplicated apart: the view against what it shows now, the log
  // against the run's last note. A change of the wait alone is therefore published but not logged.
  if (_ctx.view().autoUdp != note || _ctx.view().autoTestWait != wait)
    _publish({.autoUdp = note, .autoTestWait = wait});
  if (run.lastUdpNote == note) return;
  run.lastUdpNote = note;
  std::string line =
      "auto plan " + run.id.value_or("-") + ": UDP acceleration: " + std::string(name(note.first));
  if (note.second)
    line += " (until " + formatIsoUtc(MillisTime(std::chrono::milliseconds(*note.second))) + ")";
  _log(line);
}

void PlanPath::noteMachineLoad(bool loadKnown) {
  if (!_run || !_run->udpNote) return;
  if (_run->udpNote->machineLoadKnown == loadKnown) return;
  _run->udpNote = _run->udpNote->withMachineLoad(loadKnown);
  // In a disconnected or error state the new knowledge is kept in the run but not published, as
  // the note was cleared from the view when the connection ended.
  if (_display.status().state != VpnState::disconnected && _display.status().state != VpnState::error)
    publishUdpNote(*_run);
}

void PlanPath::noteAccelPressure() {
  if (!_ctx.deps.tuning.autoUdpAccelCandidate && !_ctx.deps.tuning.autoUdpStartsOn) return;
  if (!_run || !_run->context || !_run->intentSessionId || _run->accelPressureNoted) return;
  if (!(_display.status().effective && _display.status().effective->udpActive == true)) return;
  if (!_notes.cpuSample()) return;
  if (cpuPressureSource(_notes.cpuAgeNow(), _notes.cpuSamples(), _notes.cpuSampleQuiet()) !=
      CpuPressureSource::vpn)
    return;
  // Set before the write, so a run records the pressure at most once; a store that fails is not
  // tried again at the next sample.
  _run->accelPressureNoted = true;
  _recordAccelPressure(*_run, accelTallyKey(*_run->context, _run->connectedLane));
}

void PlanPath::_recordAccelPressure(PlanRun& run, const std::string& key) {
  if (!_ctx.deps.learning || !run.accountScope || !run.intentSessionId || !_mounted()) return;
  const std::string scope = *run.accountScope;
  const std::string session = *run.intentSessionId;
  const std::int64_t atMs = _now().time_since_epoch().count();
  try {
    // Dropped when the learning was reset since the plan began; written
    // only into the learning of the run's own account.
    _ctx.deps.learning->update(
        [&](AutoLearning learning) {
          // Learning that belongs to another user is handed back as it was; a key without a tally
          // starts from a default one.
          if (learning.user != scope) return learning;
          const AutoUdpStability* found = learning.udpStability.find(key);
          const AutoUdpStability base = found ? *found : AutoUdpStability{};
          return learning.withUdpStability(key, base.observeCpu(session, AutoUdpOutcome::cpuPressure, atMs));
        },
        run.learningEpoch);
  } catch (const std::exception& e) {
    _log("auto learning: the acceleration pressure was not stored (" + errorTypeName(e) + ")");
  }
}

}  // namespace qb::app

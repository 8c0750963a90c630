// The speed policy kept with the learning of the signed-in account, the
// plan run's UDP acceleration note, and why a plan session runs no test.

#include "app/connection/speed_policy_note.hpp"

#include "app/connection/connection_controller.hpp"
#include "qb_core/runtime/spawn.hpp"
#include "qb_core/settings/error_type_name.hpp"
#include "qb_core/util/iso_time.hpp"

namespace qb::app {

namespace asio = boost::asio;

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
  std::string reasons;
  if (decision) {
    for (const AutoReason reason : decision->reasons) {
      if (!reasons.empty()) reasons += ", ";
      reasons += name(reason);
    }
  }
  return "auto experiment: none asked" + (reasons.empty() ? std::string() : " (" + reasons + ")") + none;
}

void ConnectionController::_keepSpeedPolicy(const AccountInfo& account, const std::string& user) {
  if (!_deps.hostLink || !_deps.learning || !_deps.autoPlanSwitch) return;
  if (!_settings().load().autoTuning) return;
  rt::spawn(_deps.executor, _keepSpeedPolicyRun(account, user));
}

asio::awaitable<void> ConnectionController::_keepSpeedPolicyRun(AccountInfo account, std::string user) {
  auto life = _life.view();
  auto link = _deps.hostLink;
  auto store = _deps.learning;
  auto ledger = _deps.ledger;
  std::optional<std::string> scope;
  try {
    scope = co_await link->accountScope(user);
  } catch (const std::exception&) {
    // A link that fails gives no scope: nothing is touched.
  }
  if (!scope || !life.alive() || !mounted()) co_return;
  std::optional<std::string> previous;
  try {
    store->update([&](const AutoLearning& stored) {
      const auto policy =
          AutoLearning::keepSpeedPolicy(account.speedPolicy, stored.speedPolicy, stored.user, *scope);
      if (stored.user && *stored.user != *scope) previous = stored.user;
      return AutoLearning::forAccount(stored, *scope).copyWith({.speedPolicy = policy});
    });
  } catch (const std::exception& e) {
    _log("auto learning: not stored (" + errorTypeName(e) + ")");
    co_return;
  }
  if (!previous) co_return;
  _log("auto learning: another account, learning state cleared");
  if (!mounted() || !ledger) co_return;
  try {
    ledger->clearAccount(*previous, _now());
  } catch (const std::exception& e) {
    _log("auto learning: the ledger kept the other account (" + errorTypeName(e) + ")");
  }
}

void ConnectionController::_publishUdpNote(PlanRun& run) {
  if (!run.udpNote || !_planRun || &*_planRun != &run || !mounted()) return;
  const AutoUdpNoteResult result = autoUdpNoteOf(*run.udpNote);
  const AutoUdpNoteUntil note{result.note, result.untilMs};
  const std::optional<AutoTestWait> wait = autoTestWaitOf(*run.udpNote, result.note);
  if (state().autoUdp != note || state().autoTestWait != wait)
    _publish({.autoUdp = note, .autoTestWait = wait});
  if (run.lastUdpNote == note) return;
  run.lastUdpNote = note;
  std::string line =
      "auto plan " + run.id.value_or("-") + ": UDP acceleration: " + std::string(name(note.first));
  if (note.second)
    line += " (until " + formatIsoUtc(MillisTime(std::chrono::milliseconds(*note.second))) + ")";
  _log(line);
}

}  // namespace qb::app
